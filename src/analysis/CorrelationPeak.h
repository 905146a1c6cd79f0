#pragma once
// The position of a correlation peak to a fraction of a pixel.

#include "core/Vector.h"

namespace pinpoint {

// image: height rows of width values. The maximum over the pixels at least `border` pixels from
// the edges, refined by a 2D Gaussian fitted to the 5 x 5 values around it: a quadratic in x and
// y (with the xy term) fitted to their logarithms, above the image's minimum, by least squares
// weighted with the squared values (the noisy low tails count little). Returns the peak in pixel
// coordinates (pixel centres at integers). When the fit has no maximum there (a flat or saddle
// neighbourhood), or puts it more than a pixel away, the maximum pixel itself.
// Raises std::invalid_argument when no pixel is at least `border` (>= 2) from the edges.
float2 SubpixelPeak(const float* image, int width, int height, int border);

}  // namespace pinpoint
