#pragma once
// The per-pixel camera correction, written once for the queue's calibration transform (device
// threads on the upload stream) and the host localization pipeline:
//
//   value = (value - offset) / gain + variance / gain^2
//
// The noise term variance / gain^2 is computed once per map, when the calibration is set. A camera
// whose three maps hold one value each (a camera given by its scalars) is corrected in the uniform
// form, with the three values instead of three map reads per pixel; both forms do the same float
// operations in the same order, so they give the same pixels to the bit.

#include "core/DeviceImage.h"
#include "core/HostDevice.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pinpoint {

// The noise map's value of a pixel with the camera's variance and gain (the gain squared first).
PINPOINT_HD inline float CameraNoise(float variance, float gain) { return variance / (gain * gain); }

// Whether two floats are stored alike (-0 and 0 differ: (-0) - (-0) is 0, (-0) - 0 is -0).
inline bool SameBits(float a, float b) {
  uint32_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

// Corrects pixel (x, y) of `image` in place with the maps of the same size.
struct CorrectPixel {
  PitchedImage<float> image, offset, gain, noise;
  PINPOINT_HD void operator()(int x, int y) const {
    image(x, y) = (image(x, y) - offset(x, y)) / gain(x, y) + noise(x, y);
  }
};

// One offset, gain and noise term for every pixel.
struct UniformCamera {
  float offset = 0, gain = 1, noise = 0;

  // Offset 0, gain 1, no noise term (all three as stored): frames pass unchanged.
  bool IsIdentity() const;
};

inline bool UniformCamera::IsIdentity() const {
  return SameBits(offset, 0.f) && gain == 1.f && SameBits(noise, 0.f);
}

// The uniform camera of width x height maps (n pixels) that hold one offset, one gain and one
// variance each (compared bit by bit), or false when a map varies. n == 0 is the identity.
inline bool UniformMaps(const float* offset, const float* gain, const float* variance, size_t n,
                        UniformCamera* camera) {
  if (n == 0) {
    *camera = UniformCamera{};
    return true;
  }
  for (size_t i = 1; i < n; ++i)
    if (!SameBits(offset[i], offset[0]) || !SameBits(gain[i], gain[0]) || !SameBits(variance[i], variance[0]))
      return false;
  *camera = UniformCamera{offset[0], gain[0], CameraNoise(variance[0], gain[0])};
  return true;
}

// Corrects pixel (x, y) of `image` in place with the camera's three values.
struct CorrectPixelUniform {
  PitchedImage<float> image;
  UniformCamera camera;
  PINPOINT_HD void operator()(int x, int y) const {
    image(x, y) = (image(x, y) - camera.offset) / camera.gain + camera.noise;
  }
};

// The uniform correction of n consecutive host floats: a loop the compiler vectorizes.
inline void CorrectPixelsUniform(float* pixels, size_t n, const UniformCamera& camera) {
  const float offset = camera.offset, gain = camera.gain, noise = camera.noise;
  for (size_t i = 0; i < n; ++i) pixels[i] = (pixels[i] - offset) / gain + noise;
}

}  // namespace pinpoint
