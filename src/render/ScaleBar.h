#pragma once
// The length of an image's scale bar.

namespace pinpoint::render {

// The largest of 1, 2 or 5 times a power of ten (nm) that is at most a fifth of the image's width.
float ScaleBarLength(float imageWidthNm);

}  // namespace pinpoint::render
