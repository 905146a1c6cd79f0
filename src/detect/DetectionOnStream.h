#pragma once
// The detection of one frame queued on a device stream, in the form the caller picks
// (core/device/DetectionForm.h): the per-pixel device passes (PerPixelDetection.h) or the row form
// (RowDetection.h) as one host task. SpotDetector holds one; both forms give the same spots to the
// bit.

#include "core/DeviceImage.h"
#include "core/device/DetectionForm.h"
#include "detect/SpotDetectorSteps.h"

#include <pinpoint/pinpoint.h>

#include <memory>

namespace pinpoint::detection {

class DetectionOnStream {
 public:
  virtual ~DetectionOnStream() = default;

  // Queues on `stream` the detection of `frame` (of the size given at construction; the
  // configuration valid), with no spot within `border` of the edges: `indices` gets the spots'
  // pixel indices in raster order at its front, `intensities` their values, `count` their number;
  // all device memory of width x height entries (count: one). Entries behind the spots hold
  // whatever the form leaves there. A failed launch or partition throws DeviceError.
  virtual void Queue(const DeviceImage<float>& frame, const SpotDetectorConfig& config,
                     SpotBorder border, int* indices, float* intensities, int* count,
                     device::Stream stream) = 0;
};

// The form for width x height frames. Throws std::invalid_argument for the row form in a build
// whose host cannot read device memory, DeviceError when an allocation fails.
std::unique_ptr<DetectionOnStream> MakeDetectionOnStream(device::DetectionForm form, int width,
                                                         int height);

}  // namespace pinpoint::detection
