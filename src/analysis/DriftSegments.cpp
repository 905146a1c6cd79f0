/*
 * Checks a table's arrays and groups its localization indices by segment of frames, both in
 * parallel. The check has to come first, because the cut uses frame numbers as indices without
 * testing them again. The cut is a counting sort: runs count their members per segment, the counts
 * become write positions, and each run then fills its own slots. No locks are needed, and the
 * result does not depend on how the runs are scheduled.
 */
#include "analysis/DriftSegments.h"

#include "core/ArgumentChecks.h"
#include "core/HostDispatch.h"
#include "core/StringUtil.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace pinpoint {

void CheckDriftPoints(const DriftPoints& p) {
  RequireAtLeast(p.numFrames, 1, "numFrames");
  if (p.count <= 0)
    throw std::invalid_argument(SPrintf("count must be positive, got %d: no localizations", p.count));
  // The arrays are tested before the loop reads them; z may be null and is then left out of the
  // finiteness test.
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
  // In parallel over runs of localizations: each run's last frame, then its count and frame sum
  // per segment, then its members written from where the runs before it end (the members stay in
  // index order). Fewer runs when there are very many segments (a count per run and segment).
  const size_t count = size_t(p.count);
  int runs = int((count + (size_t(1) << 16) - 1) >> 16);
  std::vector<int> lastOf(size_t(runs), 0);
  // Splits the indices into `of` equal stretches, rounded up, so the last may be shorter: 70000
  // localizations in 2 runs give 35000 each. A stretch starting past the end has b >= e and its
  // loops do nothing.
  auto range = [&](int run, int of) {
    const size_t length = (count + size_t(of) - 1) / size_t(of);
    return std::pair<size_t, size_t>{size_t(run) * length, std::min(count, size_t(run + 1) * length)};
  };
  detail::HostParallelFor(runs, [&](int run) {
    const auto [b, e] = range(run, runs);
    int last = 0;
    for (size_t i = b; i < e; ++i) last = std::max(last, p.frame[i]);
    lastOf[size_t(run)] = last;
  });
  // Needs at least one run, and so at least one localization.
  const int lastFrame = *std::max_element(lastOf.begin(), lastOf.end());
  const size_t n = size_t(lastFrame / segmentFrames) + 1;
  std::vector<DriftSegment> segments(n);
  for (size_t s = 0; s < n; ++s) {
    segments[s].firstFrame = int(s) * segmentFrames;
    // The last segment is trimmed to the data: with last frame 250 and length 100 it covers 200 to
    // 250.
    segments[s].lastFrame = std::min(lastFrame, segments[s].firstFrame + segmentFrames - 1);
  }
  // Keeps the tables of runs times segments within 2^20 entries, unless a single run needs more:
  // 300000 segments allow 3 runs. The counting and writing passes must both use this new number,
  // or their stretches would not match.
  runs = int(std::max<size_t>(1, std::min<size_t>(size_t(runs), (size_t(1) << 20) / n)));
  std::vector<size_t> at(size_t(runs) * n, 0);
  std::vector<long long> frameSums(size_t(runs) * n, 0);  // (exact: frame numbers are ints)
  detail::HostParallelFor(runs, [&](int run) {
    const auto [b, e] = range(run, runs);
    // Each run has its own row of n counters, so no two runs write to the same one.
    size_t* c = at.data() + size_t(run) * n;
    long long* f = frameSums.data() + size_t(run) * n;
    for (size_t i = b; i < e; ++i) {
      const size_t s = size_t(p.frame[i] / segmentFrames);
      ++c[s], f[s] += p.frame[i];
    }
  });
  // Turns counts into start positions within each segment: runs with 3, 5 and 2 members start at
  // 0, 3 and 8, and the total of 10 sizes the list before the runs write to it.
  for (size_t s = 0; s < n; ++s) {
    size_t total = 0;
    long long frames = 0;
    for (int run = 0; run < runs; ++run) {
      const size_t k = size_t(run) * n + s;
      const size_t c = at[k];
      at[k] = total, total += c, frames += frameSums[k];
    }
    segments[s].members.resize(total);
    // Holds the sum of the frame numbers until the last loop divides it by the member count.
    segments[s].meanFrame = double(frames);
  }
  detail::HostParallelFor(runs, [&](int run) {
    const auto [b, e] = range(run, runs);
    size_t* next = at.data() + size_t(run) * n;
    for (size_t i = b; i < e; ++i) {
      const size_t s = size_t(p.frame[i] / segmentFrames);
      segments[s].members[next[s]++] = int(i);
    }
  });
  for (size_t s = 0; s < n; ++s) {
    DriftSegment& seg = segments[s];
    // A minimum of 1 or more also keeps the division below from being 0 / 0.
    if (int(seg.members.size()) < minLocalizations)
      throw std::invalid_argument(SPrintf(
          "segment %d (frames %d to %d) has %d localizations, at least %d are needed: use longer "
          "segments",
          int(s), seg.firstFrame, seg.lastFrame, int(seg.members.size()), minLocalizations));
    seg.meanFrame /= double(seg.members.size());
  }
  return segments;
}

// Rounding up keeps the number of segments at ten or fewer: 25 frames give a length of 3 and so 9
// segments.
int AutomaticSegmentFrames(int numFrames) { return std::max(1, (numFrames + 9) / 10); }

}  // namespace pinpoint
