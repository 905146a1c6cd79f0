#pragma once
// Spot detection in one frame: the frame is smoothed with two box filters, the second smoothing is
// subtracted from the first, and a pixel is a spot when it is the maximum of the maximum filter's
// window in that difference image, lies far enough from the border to carry a full ROI, and its
// difference value lies strictly between the two intensity thresholds. Spots come out in raster
// order with their difference values; every pixel of a plateau is a spot, and nothing caps the
// count (consumers do).
//
// SpotDetector works on the device, queued on a stream; HostSpotDetector is its host form, with the
// same results. Both are allocated for one frame size and reused for every frame. Both run the
// row form of the detection (RowDetection.h) - on the emulated device of the host build as one task
// on the stream - except SpotDetector in the cuda build, which runs it as per-pixel device passes
// (PerPixelDetection.h).

#include "core/DeviceImage.h"
#include "core/DeviceVector.h"
#include "core/PinnedArray.h"
#include "detect/HostImage.h"
#include "detect/SpotDetectorInterfaces.h"
#if defined(PINPOINT_DEVICE_CUDA)
#include "detect/PerPixelDetection.h"
#endif

#include <pinpoint/pinpoint.h>

#include <vector>

namespace pinpoint {

// Throws std::invalid_argument unless every window size and the roisize are at least 1.
void ValidateSpotDetectorConfig(const SpotDetectorConfig& config);

class SpotDetector {
 public:
  // Allocates every buffer; DeviceError when one fails.
  SpotDetector(int width, int height);

  // Queues the detection of `frame` (of the detector's size) on `stream`. Once the stream has
  // completed it, Count(), HostIntensities() and the spot list describe this frame. Invalid
  // arguments throw std::invalid_argument before anything is queued; a failed launch, partition or
  // copy throws DeviceError, and the count then reads 0, never the previous frame's.
  void Detect(const DeviceImage<float>& frame, device::Stream stream,
              const SpotDetectorConfig& config);

  int Count() const { return hostCount_[0]; }
  // Difference values of the spots (the first Count() entries), in page-locked host memory.
  const float* HostIntensities() const { return hostIntensities_.data; }
  SpotLocationList GetSpotList() const { return {intensities_.ptr(), indices_.ptr(), Count()}; }
  int Width() const { return width_; }
  int Height() const { return height_; }

 private:
  int width_, height_;
  DeviceVector<int> indices_;  // spots first
  DeviceVector<float> intensities_;
  DeviceVector<int> selectedCount_;
#if defined(PINPOINT_DEVICE_CUDA)
  detection::PerPixelDetection perPixel_;
#endif
  PinnedArray<float> hostIntensities_;
  PinnedArray<int> hostCount_;
};

class HostSpotDetector {
 public:
  HostSpotDetector(int width, int height);

  // Detects the spots of `frame` (of the detector's size) on the worker pool.
  void Detect(const HostImage<float>& frame, const SpotDetectorConfig& config);

  int Count() const { return count_; }
  const std::vector<int>& Indices() const { return indices_; }          // first Count() entries
  const std::vector<float>& Intensities() const { return intensities_; }  // first Count() entries

 private:
  int width_, height_;
  std::vector<int> indices_;
  std::vector<float> intensities_;
  int count_ = 0;
};

}  // namespace pinpoint
