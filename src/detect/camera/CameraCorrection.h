#pragma once
// The per-pixel camera correction, written once for the queue's calibration transform (device
// threads on the upload stream) and the host localization pipeline:
//
//   value = (value - offset) / gain + variance / gain^2
//
// The noise term variance / gain^2 is computed once per map, when the calibration is set.

#include "core/DeviceImage.h"
#include "core/HostDevice.h"

namespace pinpoint {

// The noise map's value of a pixel with the camera's variance and gain (the gain squared first).
PINPOINT_HD inline float CameraNoise(float variance, float gain) { return variance / (gain * gain); }

// Corrects pixel (x, y) of `image` in place with the maps of the same size.
struct CorrectPixel {
  PitchedImage<float> image, offset, gain, noise;
  PINPOINT_HD void operator()(int x, int y) const {
    image(x, y) = (image(x, y) - offset(x, y)) / gain(x, y) + noise(x, y);
  }
};

}  // namespace pinpoint
