#include "analysis/NearestNeighborDrift.h"

#include "core/ArgumentChecks.h"
#include "core/HostDispatch.h"
#include "core/StringUtil.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace pinpoint {

namespace {

using Point = Vector<float, 3>;

struct FrameEntry {
  int start = 0;
  int count = 0;
};

// The localizations of every frame 0 ... F (F the last frame number), found by one forward walk.
// Frame numbers are checked before, so every localization lands in its frame.
std::vector<FrameEntry> BuildFrameTable(const int* pointFrames, int numPoints) {
  if (numPoints == 0) return {};
  std::vector<FrameEntry> table(size_t(pointFrames[numPoints - 1]) + 1);
  int i = 0;
  for (size_t frame = 0; frame < table.size(); ++frame) {
    table[frame].start = i;
    while (i < numPoints && pointFrames[i] == int(frame)) {
      ++table[frame].count;
      ++i;
    }
  }
  return table;
}

FrameEntry Lookup(const std::vector<FrameEntry>& table, int frame) {
  if (frame < 0 || size_t(frame) >= table.size()) return {};
  return table[frame];
}

struct Match {
  int a, b;  // indices into `points`
};

// Matches each localization of frame a, in order, to the nearest remaining candidate of frame b
// with a squared distance strictly below radius^2; the first of equally near candidates wins.
// A taken candidate is removed by moving the last candidate into its place, which changes the
// scan order for the localizations after it.
void MatchFrames(const Point* points, FrameEntry a, FrameEntry b, float2 shift, float radius,
                 std::vector<int>& candidates, std::vector<Match>& matches) {
  candidates.resize(b.count);
  for (int c = 0; c < b.count; ++c) candidates[c] = b.start + c;
  matches.clear();
  const float radius2 = radius * radius;
  for (int i = a.start; i < a.start + a.count && !candidates.empty(); ++i) {
    int best = -1;
    float bestD2 = std::numeric_limits<float>::infinity();
    for (size_t p = 0; p < candidates.size(); ++p) {
      const Point& B = points[candidates[p]];
      const float ex = (points[i][0] + shift.x) - B[0];
      const float ey = (shift.y + points[i][1]) - B[1];
      const float d2 = ex * ex + 0.0f + ey * ey;
      if (radius2 > d2 && d2 < bestD2) {
        best = int(p);
        bestD2 = d2;
      }
    }
    if (best < 0) continue;
    matches.push_back({i, candidates[best]});
    candidates[best] = candidates.back();
    candidates.pop_back();
  }
}

void CheckFrames(const int* pointFrames, int numPoints) {
  for (int i = 0; i < numPoints; ++i) {
    if (pointFrames[i] < 0)
      throw std::invalid_argument(
          SPrintf("pointFrames[%d] is negative (%d): frame numbers must be >= 0", i,
                  pointFrames[i]));
    if (i > 0 && pointFrames[i] < pointFrames[i - 1])
      throw std::invalid_argument(
          SPrintf("pointFrames[%d] = %d follows %d: frame numbers must be ascending", i,
                  pointFrames[i], pointFrames[i - 1]));
  }
}

}  // namespace

void NearestNeighborDriftEstimate(const Point* points, const int* pointFrames, int numPoints,
                                  float searchRadius, const int2* framePairs, int numFramePairs,
                                  float2* drift, int* matchCounts, int iterations) {
  RequireNotNegative(numFramePairs, "numFramePairs");
  if (numFramePairs == 0) return;
  RequireNotNegative(numPoints, "numPoints");
  RequireNotNull(framePairs, "framePairs");
  RequireNotNull(drift, "drift");
  // A negative radius would match within its magnitude, NaN never: neither is a radius.
  RequirePositiveFinite(searchRadius, "searchRadius");
  if (iterations > DRIFT_MAX_ITERATIONS)
    throw std::invalid_argument(SPrintf("iterations %d exceeds the limit of %d", iterations,
                                        DRIFT_MAX_ITERATIONS));
  if (iterations > 0) RequireNotNull(matchCounts, "matchCounts");
  if (numPoints > 0) {
    RequireNotNull(points, "points");
    RequireNotNull(pointFrames, "pointFrames");
  }
  CheckFrames(pointFrames, numPoints);
  if (iterations <= 0) return;

  const std::vector<FrameEntry> table = BuildFrameTable(pointFrames, numPoints);
  detail::HostParallelFor(numFramePairs, [&](int k) {
    const FrameEntry a = Lookup(table, framePairs[k].x), b = Lookup(table, framePairs[k].y);
    float2 shift = drift[k];
    std::vector<int> candidates;
    std::vector<Match> matches;
    for (int it = 0; it < iterations; ++it) {
      MatchFrames(points, a, b, shift, searchRadius, candidates, matches);
      if (matches.empty()) break;  // the shift stays, and so would every later round's matches
      float sx = 0.0f, sy = 0.0f;
      for (const Match& m : matches) {
        sx += points[m.b][0] - points[m.a][0];
        sy += points[m.b][1] - points[m.a][1];
      }
      const float q = float(matches.size());
      const float2 next{sx / q, sy / q};
      // A round that leaves the shift as it was finds the same matches again: a fixed point.
      const bool stable = next.x == shift.x && next.y == shift.y;
      shift = next;
      if (stable) break;
    }
    matchCounts[k] = int(matches.size());
    drift[k] = shift;
  });
}

}  // namespace pinpoint
