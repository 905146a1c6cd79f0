#pragma once
// Helpers of the detection tests: images between host and (emulated) device, synthetic frames.

#include "core/DeviceImage.h"
#include "core/device/DetectionForm.h"
#include "detect/HostImage.h"

#include <random>
#include <string>
#include <vector>

namespace pinpoint::detect_test {

inline HostImage<float> RandomImage(int width, int height, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-50.f, 200.f);
  HostImage<float> image(width, height);
  for (float& p : image.pixels) p = value(rng);
  return image;
}

inline DeviceImage<float> Upload(const HostImage<float>& image) {
  DeviceImage<float> device(image.width, image.height);
  device.CopyFromHost(image.pixels.data());
  return device;
}

// Waits for all device work, then copies the image back.
inline HostImage<float> Download(const DeviceImage<float>& device) {
  HostImage<float> image(device.width, device.height);
  device::DeviceSynchronize();
  device.CopyToHost(image.pixels);
  return image;
}

// The detection forms this build's streams run: both where the host reads device memory.
inline std::vector<device::DetectionForm> StreamForms() {
  if (device::kHostReadsDeviceMemory)
    return {device::DetectionForm::PerPixel, device::DetectionForm::Rows};
  return {device::DetectionForm::PerPixel};
}

inline std::string FormTestName(device::DetectionForm form) {
  return form == device::DetectionForm::Rows ? "Rows" : "PerPixel";
}

}  // namespace pinpoint::detect_test
