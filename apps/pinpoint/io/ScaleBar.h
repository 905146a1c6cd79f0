#pragma once
// A scale bar in a margin below an 8-bit image (grey or RGB): a white bar of a round length near a
// fifth of the width (the library's Render_ScaleBarLength) with its length written under it. The
// image's own pixels are left as they are.

#include <cstdint>
#include <string>
#include <vector>

namespace pinpoint::cli {

struct ScaleBar {
  float lengthNm = 0;
  int lengthPixels = 0;
  std::string label;  // "500 nm", "2 µm"
  int marginHeight = 0;
  int barTop = 0, barThickness = 0;  // the bar's rows in the image with its margin
};

// Appends the margin to `pixels` (width x height x channels values, rows top to bottom); returns
// the bar drawn in it. nmPerPixel: the image's output pixel size.
ScaleBar AppendScaleBar(std::vector<uint8_t>& pixels, int width, int height, int channels,
                        float nmPerPixel);

}  // namespace pinpoint::cli
