#pragma once
// The output image of a render: its size in output pixels and the planes it has, from checked
// settings.

#include <pinpoint/render.h>

#include <cstddef>

namespace pinpoint::render {

struct RenderFrame {
  int width = 0, height = 0;  // output pixels
  int densityPlanes = 1;      // density, then (colour by z) red, green and blue sums
  int imageChannels = 1;      // grey or RGB

  size_t Pixels() const { return size_t(width) * size_t(height); }
};

// Throws std::invalid_argument naming the setting that cannot be used.
RenderFrame FrameOf(const RenderSettings& settings);

}  // namespace pinpoint::render
