#pragma once
// The spot detection as the cuda build runs it: every step a device pass with one thread per pixel
// in 16 x 16 blocks - both box filters and the subtraction through the image operations, the
// maximum filter, the spot test into a candidate map - then the device's stable partition of the
// map and a gather of the spots' values. Its working set (four images, the candidate map and the
// partition's scratch) is allocated once for one frame size and reused.
//
// The row form (RowDetection.h) gives the same spots to the bit; the host build's tests run these
// passes on the emulated device to hold the two forms against each other.

#include "core/DeviceImage.h"
#include "core/DeviceVector.h"
#include "detect/DetectionOnStream.h"

#include <pinpoint/pinpoint.h>

namespace pinpoint::detection {

class PerPixelDetection final : public DetectionOnStream {
 public:
  // Allocates the working set; DeviceError when an allocation fails.
  PerPixelDetection(int width, int height);

  // DetectionOnStream::Queue; `indices` gets the whole candidate map partitioned (spot indices
  // first, then -1 for every other pixel).
  void Queue(const DeviceImage<float>& frame, const SpotDetectorConfig& config, SpotBorder border,
             int* indices, float* intensities, int* count, device::Stream stream) override;

 private:
  int width_, height_;
  DeviceImage<float> scratch_, difference_, smoothed_, maximum_;
  DeviceVector<int> candidates_;  // per pixel: its index if a spot, else -1
  DeviceVector<unsigned char> partitionScratch_;
};

}  // namespace pinpoint::detection
