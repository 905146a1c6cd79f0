#include "analysis/DriftSegments.h"

#include "core/ArgumentChecks.h"
#include "core/HostDispatch.h"
#include "core/StringUtil.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace pinpoint {

void CheckDriftPoints(const DriftPoints& p) {
  RequireAtLeast(p.numFrames, 1, "numFrames");
  if (p.count <= 0)
    throw std::invalid_argument(SPrintf("count must be positive, got %d: no localizations", p.count));
  RequireNotNull(p.x, "x");
  RequireNotNull(p.y, "y");
  RequireNotNull(p.frame, "frame");
  // In parallel over runs of localizations: the run with the lowest failing index raises, with
  // its first offending localization.
  constexpr int kRun = 1 << 16;
  detail::HostParallelFor((p.count + kRun - 1) / kRun, [&](int run) {
    for (int i = run * kRun; i < std::min(p.count, (run + 1) * kRun); ++i) {
      if (!std::isfinite(p.x[i]) || !std::isfinite(p.y[i]) || (p.z && !std::isfinite(p.z[i])))
        throw std::invalid_argument(SPrintf("localization %d has a position that is not finite", i));
      if (p.frame[i] < 0 || p.frame[i] >= p.numFrames)
        throw std::invalid_argument(SPrintf("localization %d is in frame %d, outside [0, %d)", i,
                                            p.frame[i], p.numFrames));
    }
  });
}

std::vector<DriftSegment> CutIntoSegments(const DriftPoints& p, int segmentFrames,
                                          int minLocalizations) {
  RequireAtLeast(segmentFrames, 1, "segmentFrames");
  const int lastFrame = *std::max_element(p.frame, p.frame + p.count);
  std::vector<DriftSegment> segments(size_t(lastFrame / segmentFrames) + 1);
  for (size_t s = 0; s < segments.size(); ++s) {
    segments[s].firstFrame = int(s) * segmentFrames;
    segments[s].lastFrame = std::min(lastFrame, segments[s].firstFrame + segmentFrames - 1);
  }
  std::vector<size_t> counts(segments.size(), 0);
  for (int i = 0; i < p.count; ++i) ++counts[size_t(p.frame[i] / segmentFrames)];
  for (size_t s = 0; s < segments.size(); ++s) segments[s].members.reserve(counts[s]);
  for (int i = 0; i < p.count; ++i) {
    DriftSegment& s = segments[p.frame[i] / segmentFrames];
    s.members.push_back(i);
    s.meanFrame += p.frame[i];
  }
  for (size_t s = 0; s < segments.size(); ++s) {
    DriftSegment& seg = segments[s];
    if (int(seg.members.size()) < minLocalizations)
      throw std::invalid_argument(SPrintf(
          "segment %d (frames %d to %d) has %d localizations, at least %d are needed: use longer "
          "segments",
          int(s), seg.firstFrame, seg.lastFrame, int(seg.members.size()), minLocalizations));
    seg.meanFrame /= double(seg.members.size());
  }
  return segments;
}

int AutomaticSegmentFrames(int numFrames) { return std::max(1, (numFrames + 9) / 10); }

}  // namespace pinpoint
