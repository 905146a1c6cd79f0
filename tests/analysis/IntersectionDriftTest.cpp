// Intersection drift against the same estimate computed the direct way: every displacement of a
// segment's localizations to its reference's within the search box, listed, and the shift taken
// from that list.

#include "analysis/DriftSegments.h"
#include "analysis/IntersectionDrift.h"
#include "analysis/SegmentDrift.h"
#include "DriftSimulation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace pinpoint {
namespace {

// Displacements target - reference of the listed targets to the listed reference points, within
// `reach` per axis of `centre`.
std::vector<float2> AllDisplacements(const std::vector<float2>& targets, const std::vector<int>& which,
                                     const std::vector<float2>& reference,
                                     const std::vector<int>& candidates, float2 centre, double reach) {
  std::vector<float2> d;
  for (int t : which)
    for (int r : candidates) {
      const float dx = targets[t].x - reference[r].x, dy = targets[t].y - reference[r].y;
      if (std::abs(dx - centre.x) <= reach && std::abs(dy - centre.y) <= reach) d.push_back({dx, dy});
    }
  return d;
}

// Both rounds from listed displacements.
SegmentDrift DirectDrift(const DriftPoints& p, const std::vector<DriftSegment>& segments,
                         const IntersectionOptions& o) {
  const int n = int(segments.size());
  std::vector<float2> raw(p.count);
  for (int i = 0; i < p.count; ++i) raw[i] = {p.x[i], p.y[i]};
  SegmentDrift one{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
  float2 previous{0, 0};
  for (int s = 1; s < n; ++s) {
    const auto d = AllDisplacements(raw, segments[s].members, raw, segments[0].members, previous,
                                    o.searchWindow + o.radius);
    previous = MaximizeIntersection(d, previous, o.searchWindow, o.radius, "direct");
    one.dx[s] = previous.x, one.dy[s] = previous.y;
  }
  if (o.rounds == 1) return one;
  std::vector<float> frameDrift(size_t(p.numFrames) * 2);
  WriteFrameDrift(segments, one, p.numFrames, 2, frameDrift.data());
  std::vector<float2> corrected(p.count);
  for (int i = 0; i < p.count; ++i)
    corrected[i] = {raw[i].x - frameDrift[2 * size_t(p.frame[i])], raw[i].y - frameDrift[2 * size_t(p.frame[i]) + 1]};
  SegmentDrift two{std::vector<double>(n), std::vector<double>(n)};
  for (int s = 0; s < n; ++s) {
    double sx = 0, sy = 0;
    for (int i : segments[s].members)
      sx += frameDrift[2 * size_t(p.frame[i])], sy += frameDrift[2 * size_t(p.frame[i]) + 1];
    const double m = double(segments[s].members.size());
    const float2 start{float(sx / m), float(sy / m)};
    std::vector<int> others;
    for (int r = 0; r < n; ++r)
      if (r != s) others.insert(others.end(), segments[r].members.begin(), segments[r].members.end());
    const auto d = AllDisplacements(raw, segments[s].members, corrected, others, start, 2 * o.radius);
    const float2 shift = MaximizeIntersection(d, start, o.radius, o.radius, "direct");
    two.dx[s] = shift.x, two.dy[s] = shift.y;
  }
  return two;
}

// The ring margins: the default; so narrow that nearly every step of the refinement leaves the
// ring and collects again; wider than the radius, so that every displacement is kept one by one.
TEST(IntersectionDrift, EqualsTheShiftsOfTheListedDisplacementsWhateverTheRing) {
  testing::DriftScenario scenario;
  scenario.sites = 150, scenario.frames = 1000, scenario.field = 12, scenario.seed = 11;
  const testing::DriftTable t = testing::SimulateDriftingTable(scenario);
  DriftPoints p;
  p.x = t.x.data(), p.y = t.y.data(), p.frame = t.frame.data();
  p.count = int(t.x.size()), p.numFrames = scenario.frames;
  const std::vector<DriftSegment> segments = CutIntoSegments(p, 125, 1);
  for (int rounds : {1, 2})
    for (double margin : {0.25, 0.002, 1.5}) {
      SCOPED_TRACE("rounds " + std::to_string(rounds) + ", margin " + std::to_string(margin));
      IntersectionOptions o;
      o.radius = 0.2, o.searchWindow = 0.5, o.rounds = rounds, o.ringMargin = margin;
      const SegmentDrift fast = IntersectionDrift(p, segments, o);
      const SegmentDrift direct = DirectDrift(p, segments, o);
      // Equal but for the order of the sums: within the refinement's own settling tolerance.
      for (size_t s = 0; s < segments.size(); ++s) {
        EXPECT_NEAR(fast.dx[s], direct.dx[s], 1e-5) << "segment " << s;
        EXPECT_NEAR(fast.dy[s], direct.dy[s], 1e-5) << "segment " << s;
      }
    }
}

}  // namespace
}  // namespace pinpoint
