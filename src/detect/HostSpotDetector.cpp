// Spot detection on the host.

#include "detect/HostImageOperations.h"
#include "detect/HostRowLoops.h"
#include "detect/SpotDetector.h"
#include "detect/SpotDetectorSteps.h"

namespace pinpoint {

using namespace detection;

namespace {

// The entries >= 0 of `map`, in order, to the front of `out`; returns their number. Spots are
// rare, so the map is tested in chunks (a vectorised test) and only chunks with one are copied.
int Compact(const std::vector<int>& map, std::vector<int>& out) {
  constexpr size_t kChunk = 16;
  const size_t n = map.size();
  int count = 0;
  size_t i = 0;
  for (; i + kChunk <= n; i += kChunk) {
    int any = 0;
    for (size_t j = 0; j < kChunk; ++j) any |= int(map[i + j] >= 0);
    if (!any) continue;
    for (size_t j = 0; j < kChunk; ++j)
      if (map[i + j] >= 0) out[size_t(count++)] = map[i + j];
  }
  for (; i < n; ++i)
    if (map[i] >= 0) out[size_t(count++)] = map[i];
  return count;
}

}  // namespace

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
  count_ = Compact(candidates_, indices_);
  const GatherIntensity gather{indices_.data(), maximum_.View(), intensities_.data()};
  for (int i = 0; i < count_; ++i) gather(i);
}

}  // namespace pinpoint
