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

#include <pinpoint/pinpoint.h>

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

// A pixel's photons from its counts: (counts - offset) / gain, plus the read-noise term that
// makes the pixel's variance a Poisson one. Every correction, host or device, maps or uniform,
// computes it here, so all give the same floats.
PINPOINT_HD inline float CorrectedPhotons(float counts, float offset, float gain, float noise) {
  return (counts - offset) / gain + noise;
}

// Corrects pixel (x, y) of `image` in place with the maps of the same size.
struct CorrectPixel {
  PitchedImage<float> image, offset, gain, noise;
  PINPOINT_HD void operator()(int x, int y) const {
    image(x, y) = CorrectedPhotons(image(x, y), offset(x, y), gain(x, y), noise(x, y));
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
    image(x, y) = CorrectedPhotons(image(x, y), camera.offset, camera.gain, camera.noise);
  }
};

// The uniform correction of n consecutive host pixels (of any type a frame may have; read
// unaligned, as a caller's frames may be) into floats: a loop the compiler vectorizes. `out` may
// be `pixels` itself for floats.
template <typename T>
void CorrectPixelsUniform(const T* pixels, size_t n, const UniformCamera& camera, float* out) {
  const float offset = camera.offset, gain = camera.gain, noise = camera.noise;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(pixels);
  for (size_t i = 0; i < n; ++i) {
    T value;
    std::memcpy(&value, bytes + i * sizeof(T), sizeof(T));
    out[i] = CorrectedPhotons(float(value), offset, gain, noise);
  }
}

// The same correction of n pixels of a FramePixelType (U8, U16 or F32); false, writing nothing,
// for another type.
inline bool CorrectPixelsUniform(const void* pixels, int pixelType, size_t n, const UniformCamera& camera,
                                 float* out) {
  switch (pixelType) {
    case FramePixel_U8: CorrectPixelsUniform(static_cast<const uint8_t*>(pixels), n, camera, out); return true;
    case FramePixel_U16: CorrectPixelsUniform(static_cast<const uint16_t*>(pixels), n, camera, out); return true;
    case FramePixel_F32: CorrectPixelsUniform(static_cast<const float*>(pixels), n, camera, out); return true;
  }
  return false;
}

// The same correction in place.
inline void CorrectPixelsUniform(float* pixels, size_t n, const UniformCamera& camera) {
  CorrectPixelsUniform<float>(pixels, n, camera, pixels);
}

}  // namespace pinpoint
