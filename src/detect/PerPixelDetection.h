#pragma once
// The spot detection as the cuda build runs it: every step a device pass with one thread per pixel
// in 16 x 16 blocks - both box filters and the subtraction through the image operations, the
// maximum filter, the spot test into a candidate map - then the device's stable partition of the
// map and a gather of the spots' values. Its working set (four images, the candidate map and the
// partition's scratch) is allocated once for one frame size and reused.
//
// The host build's detectors use the row form (RowDetection.h), which gives the same spots to the
// bit; there these passes run on the emulated device to hold the two forms against each other.

#include "core/DeviceImage.h"
#include "core/DeviceVector.h"

#include <pinpoint/pinpoint.h>

namespace pinpoint::detection {

class PerPixelDetection {
 public:
  // Allocates the working set; DeviceError when an allocation fails.
  PerPixelDetection(int width, int height);

  // Queues on `stream` the detection of `frame` (of the size given at construction; the
  // configuration valid): `indices` gets the candidate map partitioned (spot indices first, in
  // raster order), `intensities` the spots' values in its first entries, `count` their number; all
  // device memory of width x height entries (count: one). A failed launch or partition throws
  // DeviceError.
  void Queue(const DeviceImage<float>& frame, const SpotDetectorConfig& config, int* indices,
             float* intensities, int* count, device::Stream stream);

 private:
  int width_, height_;
  DeviceImage<float> scratch_, difference_, smoothed_, maximum_;
  DeviceVector<int> candidates_;  // per pixel: its index if a spot, else -1
  DeviceVector<unsigned char> partitionScratch_;
};

}  // namespace pinpoint::detection
