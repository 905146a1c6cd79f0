#pragma once
// Display images of a density: a percentile of the non-zero pixels maps to full scale, so that a
// few dense spots do not leave everything else black; denser pixels saturate.

#include "render/RenderFrame.h"

#include <cstddef>

namespace pinpoint::render {

// The `percentile` (in (0, 100]) of the m positive values among density[0 .. n), by nearest rank:
// the ceil(percentile / 100 * m)-th smallest of them. 0 when none is positive.
float ContrastLevel(const float* density, size_t n, float percentile);

// Writes frame.imageChannels values per pixel in [0, 1]: the density over the level (at most 1);
// in colour, each pixel's weighted mean colour at that brightness. Returns the level.
float ApplyContrast(const RenderSettings& settings, const RenderFrame& frame, const float* density,
                    float* image);

}  // namespace pinpoint::render
