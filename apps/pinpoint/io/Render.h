#pragma once
// Super-resolution images of a localization table: every localization drawn as a Gaussian whose
// width is its own precision (the CRLB of x and y), or counted into a histogram; written as a
// colour-mapped PNG with a scale bar, or as a 16-bit TIFF of the density.

#include <string>
#include <vector>

#include "io/LocalizationTable.h"

namespace pinpoint::cli {

struct RenderOptions {
  float zoom = 10;           // output pixels per camera pixel
  bool histogram = false;    // count localizations instead of drawing Gaussians
  float pixelSizeNm = 100;   // for the scale bar
  int width = 0, height = 0; // camera frame size; 0: from the extent of the localizations
};

struct DensityImage {
  int width = 0, height = 0;
  std::vector<float> pixels;
};

DensityImage RenderDensity(const LocalizationTable& table, const RenderOptions& options);

// Writes the colour-mapped image with a scale bar and returns the bar's length in nm.
float WritePng(const DensityImage& image, const RenderOptions& options, const std::string& path);
void WriteTiff16(const DensityImage& image, const std::string& path);

}  // namespace pinpoint::cli
