// Spot detection on the host.

#include "detect/HostImageOperations.h"
#include "detect/HostRowLoops.h"
#include "detect/SpotDetector.h"
#include "detect/SpotDetectorSteps.h"

namespace pinpoint {

using namespace detection;

HostSpotDetector::HostSpotDetector(int width, int height)
    : width_(CheckedWidth(width, height)),
      height_(height),
      scratch_(width, height),
      difference_(width, height),
      smoothed_(width, height),
      maximum_(width, height),
      candidates_(size_t(width) * size_t(height)),
      indices_(candidates_.size()),
      intensities_(candidates_.size()) {}

void HostSpotDetector::Detect(const HostImage<float>& frame, const SpotDetectorConfig& config) {
  ValidateSpotDetectorConfig(config);
  RequireFrameSize("HostSpotDetector", width_, height_, frame.width, frame.height);
  FilterFrame(frame, scratch_, difference_, smoothed_, maximum_, config);
  image_ops::OnHost{}.Pixels(width_, height_,
                             CandidateBody(difference_, maximum_, candidates_.data(), config));
  count_ = 0;
  for (int candidate : candidates_)
    if (candidate >= 0) indices_[size_t(count_++)] = candidate;
  const GatherIntensity gather{indices_.data(), maximum_.View(), intensities_.data()};
  for (int i = 0; i < count_; ++i) gather(i);
}

}  // namespace pinpoint
