#pragma once
// Super-resolution images of a localization table through the library's renderer (render.h):
// the density over the camera frame, then percentile contrast, written as an 8-bit PNG (grey, or
// RGB coloured by z) with a scale bar in a margin below the image, or as a 16-bit TIFF of the
// same image without the margin.

#include <string>
#include <vector>

#include "io/LocalizationTable.h"

namespace pinpoint::cli {

struct RenderOptions {
  float zoom = 10;            // output pixels per camera pixel
  bool histogram = false;     // count localizations instead of drawing Gaussians
  float fixedSigmaNm = 0;     // > 0: every localization this wide instead of its own precision
  bool colorByZ = false;      // RGB, colour from z
  float percentile = 99.5f;   // of the non-zero pixels, mapped to full scale
  float pixelSizeNm = 100;    // camera pixel size: the scale bar and fixedSigmaNm
  int width = 0, height = 0;  // camera frame size; 0: from the extent of the localizations
};

struct DensityImage {
  int width = 0, height = 0;
  int planes = 1;             // 1, or 4 coloured by z (density, then red, green, blue sums)
  std::vector<float> pixels;  // planes x height x width
};

// Throws std::invalid_argument with the library's message for options it cannot use.
DensityImage RenderDensity(const LocalizationTable& table, const RenderOptions& options);

// The display image of a density: channels (1 or 3) values in [0, 1] per pixel.
struct DisplayImage {
  int width = 0, height = 0, channels = 1;
  std::vector<float> values;
};
DisplayImage ApplyContrast(const DensityImage& density, const RenderOptions& options);

// Writes the image with its scale bar and returns the bar's length in nm.
float WritePng(const DensityImage& image, const RenderOptions& options, const std::string& path);
void WriteTiff16(const DensityImage& image, const RenderOptions& options, const std::string& path);

}  // namespace pinpoint::cli
