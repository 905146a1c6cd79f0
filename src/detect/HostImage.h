#pragma once
// A 2D image in ordinary host memory, rows without gaps: the host counterpart of DeviceImage for
// the host forms of the image operations and the spot detector.

#include "core/DeviceImage.h"

#include <cstddef>
#include <vector>

namespace pinpoint {

template <typename T>
class HostImage {
 public:
  HostImage() = default;
  HostImage(int width, int height)
      : width(width), height(height), pixels(size_t(width) * size_t(height)) {}

  // A view for the per-pixel bodies (which take PitchedImage, as on the device).
  PitchedImage<T> View() const {
    return {const_cast<T*>(pixels.data()), int(size_t(width) * sizeof(T)), width, height};
  }
  T& operator()(int x, int y) { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
  const T& operator()(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }

  int width = 0;
  int height = 0;
  std::vector<T> pixels;
};

}  // namespace pinpoint
