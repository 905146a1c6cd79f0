// Spot detection on the host.

#include "detect/RowDetection.h"
#include "detect/SpotDetector.h"
#include "detect/SpotDetectorSteps.h"

namespace pinpoint {

using namespace detection;

// Detects spots in host frames of one fixed size, reusing index and intensity buffers that hold
// one entry per pixel.
HostSpotDetector::HostSpotDetector(int width, int height)
    : width_(CheckedWidth(width, height)),
      height_(height),
      indices_(size_t(width) * size_t(height)),
      intensities_(indices_.size()) {}

void HostSpotDetector::Detect(const HostImage<float>& frame, const SpotDetectorConfig& config,
                              SpotBorder border) {
  // If either check throws, count_ and both buffers still hold the previous frame's result.
  ValidateSpotDetectorConfig(config);
  RequireFrameSize("HostSpotDetector", width_, height_, frame.width, frame.height);
  count_ = DetectInRows(frame.View(), config, border, indices_.data(), intensities_.data());
}

}  // namespace pinpoint
