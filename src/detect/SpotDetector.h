#pragma once
// Spot detection in one frame: the frame is smoothed with two box filters, the second smoothing is
// subtracted from the first, and a pixel is a spot when it is the maximum of the maximum filter's
// window in that difference image, lies far enough from the border to carry a full ROI, and its
// difference value lies strictly between the two intensity thresholds. Spots come out in raster
// order with their difference values; every pixel of a plateau is a spot, and nothing caps the
// count (consumers do).
//
// The border (SpotDetectorSteps.h): the movie pipeline's detectors take spots at every pixel
// (kNoBorder, the default here), since its ROI extraction places each ROI into the frame; the
// exported single-frame detector keeps room for a whole ROI around each spot (RoiInsideBorder).
//
// SpotDetector works on the device, queued on a stream, in the detection form it is given -
// by default the one the device layer picks for this build's streams (core/device/DetectionForm.h);
// HostSpotDetector is its host form, the row form of the detection (RowDetection.h) on the worker
// pool, with the same results. Both are allocated for one frame size and reused for every frame.

#include "core/DeviceImage.h"
#include "core/DeviceVector.h"
#include "core/PinnedArray.h"
#include "detect/HostImage.h"
#include "detect/DetectionOnStream.h"
#include "detect/SpotDetectorInterfaces.h"
#include "detect/SpotDetectorSteps.h"

#include <pinpoint/pinpoint.h>

#include <memory>
#include <vector>

namespace pinpoint {

// Throws std::invalid_argument unless every window size and the roisize are at least 1.
void ValidateSpotDetectorConfig(const SpotDetectorConfig& config);

class SpotDetector {
 public:
  // Allocates every buffer; DeviceError when one fails, std::invalid_argument for a form this
  // build's streams cannot run.
  SpotDetector(int width, int height,
               device::DetectionForm form = device::kStreamDetectionForm);

  // Queues the detection of `frame` (of the detector's size) on `stream`. Once the stream has
  // completed it, Count(), HostIntensities() and the spot list describe this frame; without
  // hostIntensities, HostIntensities() is left as it was (a consumer that reads the values on the
  // device saves the copy of a frame's worth of floats). Invalid arguments throw
  // std::invalid_argument before anything is queued; a failed launch, partition or copy throws
  // DeviceError, and the count then reads 0, never the previous frame's.
  void Detect(const DeviceImage<float>& frame, device::Stream stream,
              const SpotDetectorConfig& config, detection::SpotBorder border = detection::kNoBorder,
              bool hostIntensities = true);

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
  std::unique_ptr<detection::DetectionOnStream> form_;
  PinnedArray<float> hostIntensities_;
  PinnedArray<int> hostCount_;
};

class HostSpotDetector {
 public:
  HostSpotDetector(int width, int height);

  // Detects the spots of `frame` (of the detector's size) on the worker pool.
  void Detect(const HostImage<float>& frame, const SpotDetectorConfig& config,
              detection::SpotBorder border = detection::kNoBorder);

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
