/*
 * Turns localizations into a drift value for each frame. The input is checked and counted per
 * segment, then regrouped so that a segment's points are contiguous, and the nearest-neighbour
 * estimator fills one step per pair of consecutive segments. The steps are summed into a path
 * whose knots are the segments' mean frames, and the path goes through the smoothing and
 * interpolation helpers. Those need ascending knots, which holds because no segment may be empty
 * and the segments' frame ranges do not overlap.
 */
#include "analysis/DriftCorrection.h"

#include "analysis/DriftCurves.h"
#include "analysis/NearestNeighborDrift.h"
#include "core/ArgumentChecks.h"
#include "core/StringUtil.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>

namespace pinpoint {

namespace {

// Has to run before the estimate touches the frames, because segmentFrames is a divisor
// throughout.
void CheckOptions(const DriftCorrectionOptions& o) {
  RequireAtLeast(o.segmentFrames, 1, "segmentFrames");
  RequirePositiveFinite(o.searchRadius, "searchRadius");
  RequireInRange(o.iterations, 1, DRIFT_MAX_ITERATIONS, "iterations");
  RequireAtLeast(o.smoothing, 1, "smoothing");
}

}  // namespace

DriftCurve EstimateDriftCurve(const float2* xy, const int* frames, int numLocs,
                              const DriftCorrectionOptions& options) {
  CheckOptions(options);
  if (numLocs <= 0) throw std::invalid_argument("no localizations to correct");
  RequireNotNull(xy, "xy");
  RequireNotNull(frames, "frames");
  int maxFrame = 0;
  for (int i = 0; i < numLocs; ++i) {
    if (frames[i] < 0)
      throw std::invalid_argument(SPrintf("frame number %d of localization %d is negative",
                                          frames[i], i));
    maxFrame = std::max(maxFrame, frames[i]);
  }
  // With maxFrame 250 and 100 frames per segment this is 3, the last segment covering only frames
  // 200 to 250.
  const int segments = DriftSegmentCount(maxFrame, options.segmentFrames);
  std::vector<int> perSegment(segments, 0), finitePerSegment(segments, 0);
  std::vector<double> frameSum(segments, 0);
  for (int i = 0; i < numLocs; ++i) {
    const int s = frames[i] / options.segmentFrames;
    ++perSegment[s];
    frameSum[s] += frames[i];
    // Localizations without a finite position still count towards the segment's mean frame, but
    // not as something to match.
    if (std::isfinite(xy[i].x) && std::isfinite(xy[i].y)) ++finitePerSegment[s];
  }
  // A segment without a finite position matches nothing: its shift would be a silent zero.
  for (int s = 0; s < segments; ++s) {
    const int first = s * options.segmentFrames, last = (s + 1) * options.segmentFrames - 1;
    if (perSegment[s] == 0)
      throw std::invalid_argument(SPrintf(
          "segment %d (frames %d to %d) has no localizations: use longer segments", s, first, last));
    if (finitePerSegment[s] == 0)
      throw std::invalid_argument(SPrintf(
          "segment %d (frames %d to %d) has no localization with a finite position", s, first, last));
  }

  // Grouped by segment, in a fixed pseudo-random order within each: matching serves a segment's
  // localizations in order, and those left without a partner would otherwise all come from the
  // segment's last frames, biasing the shift.
  std::vector<int> order(numLocs);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(0));
  // The sort must be stable, or the shuffled order within a segment would not be guaranteed to
  // survive.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return frames[a] / options.segmentFrames < frames[b] / options.segmentFrames;
  });
  std::vector<Vector<float, 3>> points(numLocs);
  std::vector<int> segmentOf(numLocs);
  for (int i = 0; i < numLocs; ++i) {
    points[i] = {{xy[order[i]].x, xy[order[i]].y, 0.0f}};
    segmentOf[i] = frames[order[i]] / options.segmentFrames;
  }
  std::vector<int2> pairs(segments - 1);
  for (int s = 0; s + 1 < segments; ++s) pairs[s] = {s, s + 1};
  std::vector<float2> steps(pairs.size(), float2{0, 0});
  DriftCurve curve;
  curve.matchCounts.assign(pairs.size(), 0);
  NearestNeighborDriftEstimate(points.data(), segmentOf.data(), numLocs, options.searchRadius,
                               pairs.data(), int(pairs.size()), steps.data(),
                               curve.matchCounts.data(), options.iterations);

  std::vector<double> centres(segments), driftX(segments, 0.0), driftY(segments, 0.0);
  // The mean is weighted by localizations, so it is not the middle of the frame range: frames 0,
  // 0, 0 and 90 give 22.5.
  for (int s = 0; s < segments; ++s) centres[s] = frameSum[s] / perSegment[s];
  // Segment 0 is the origin of the path: steps of 0.1, 0.2 and -0.05 give 0, 0.1, 0.3 and 0.25.
  // With a single segment the path stays at zero.
  for (int s = 1; s < segments; ++s) {
    driftX[s] = driftX[s - 1] + steps[s - 1].x;
    driftY[s] = driftY[s - 1] + steps[s - 1].y;
  }
  driftX = SmoothLocalQuadratic(centres, driftX, options.smoothing);
  driftY = SmoothLocalQuadratic(centres, driftY, options.smoothing);

  // Frame 0 usually lies before the first centre, so its value is extrapolated. With centres 50
  // and 150 and drifts 0 and 1 it is -0.5; subtracting it gives frame 0 no drift, and the two
  // segments 0.5 and 1.5.
  const double zeroX = InterpolateLinear(centres, driftX, 0.0);
  const double zeroY = InterpolateLinear(centres, driftY, 0.0);
  curve.frameDrift.resize(size_t(maxFrame) + 1);
  for (int f = 0; f <= maxFrame; ++f)
    curve.frameDrift[f] = {float(InterpolateLinear(centres, driftX, f) - zeroX),
                           float(InterpolateLinear(centres, driftY, f) - zeroY)};
  // The same offset is taken off here, so the segment samples lie on the per-frame curve.
  for (int s = 0; s < segments; ++s) {
    curve.segmentFrame.push_back(float(centres[s]));
    curve.segmentDrift.push_back({float(driftX[s] - zeroX), float(driftY[s] - zeroY)});
  }
  return curve;
}

}  // namespace pinpoint
