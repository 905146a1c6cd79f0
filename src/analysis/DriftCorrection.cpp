#include "analysis/DriftCorrection.h"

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

struct Point2 {
  double x, y;
};

void CheckOptions(const DriftCorrectionOptions& o) {
  RequireAtLeast(o.segmentFrames, 1, "segmentFrames");
  RequirePositiveFinite(o.searchRadius, "searchRadius");
  RequireInRange(o.iterations, 1, DRIFT_MAX_ITERATIONS, "iterations");
  RequireAtLeast(o.smoothing, 1, "smoothing");
}

// Value at x[i] of the least-squares parabola through (x[j], v[j]) for j in [begin, end).
Point2 QuadraticAt(const std::vector<double>& x, const std::vector<Point2>& v, size_t begin,
                   size_t end, size_t i) {
  // Normal equations in t = x - x[i]; the constant term is the value at x[i].
  double m[3][3] = {}, bx[3] = {}, by[3] = {};
  for (size_t j = begin; j < end; ++j) {
    const double t = x[j] - x[i], powers[3] = {1, t, t * t};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m[r][c] += powers[r] * powers[c];
      bx[r] += powers[r] * v[j].x;
      by[r] += powers[r] * v[j].y;
    }
  }
  // Gaussian elimination with partial pivoting on the 3 x 3 system, both right-hand sides.
  for (int col = 0; col < 3; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 3; ++r)
      if (std::abs(m[r][col]) > std::abs(m[pivot][col])) pivot = r;
    std::swap(m[col], m[pivot]);
    std::swap(bx[col], bx[pivot]);
    std::swap(by[col], by[pivot]);
    if (m[col][col] == 0) return v[i];  // degenerate (repeated frames): keep the value
    for (int r = col + 1; r < 3; ++r) {
      const double f = m[r][col] / m[col][col];
      for (int c = col; c < 3; ++c) m[r][c] -= f * m[col][c];
      bx[r] -= f * bx[col];
      by[r] -= f * by[col];
    }
  }
  double cx[3], cy[3];
  for (int r = 2; r >= 0; --r) {
    cx[r] = bx[r];
    cy[r] = by[r];
    for (int c = r + 1; c < 3; ++c) {
      cx[r] -= m[r][c] * cx[c];
      cy[r] -= m[r][c] * cy[c];
    }
    cx[r] /= m[r][r];
    cy[r] /= m[r][r];
  }
  return {cx[0], cy[0]};
}

// Local quadratic fits over `window` neighbouring points, the window kept inside the curve at
// its ends: noise goes down, curvature stays.
std::vector<Point2> Smooth(const std::vector<double>& x, const std::vector<Point2>& v, int window) {
  const size_t w = std::min(size_t(window), v.size());
  if (w < 4) return v;
  std::vector<Point2> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const size_t begin = std::min(i >= w / 2 ? i - w / 2 : 0, v.size() - w);
    out[i] = QuadraticAt(x, v, begin, begin + w, i);
  }
  return out;
}

// Piecewise linear through (x, v), extended linearly beyond both ends.
Point2 Interpolate(const std::vector<double>& x, const std::vector<Point2>& v, double at) {
  if (x.size() == 1) return v[0];
  size_t hi = std::upper_bound(x.begin(), x.end(), at) - x.begin();
  hi = std::clamp<size_t>(hi, 1, x.size() - 1);
  const size_t lo = hi - 1;
  const double f = (at - x[lo]) / (x[hi] - x[lo]);
  return {v[lo].x + f * (v[hi].x - v[lo].x), v[lo].y + f * (v[hi].y - v[lo].y)};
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
  const int segments = DriftSegmentCount(maxFrame, options.segmentFrames);
  std::vector<int> perSegment(segments, 0), finitePerSegment(segments, 0);
  std::vector<double> frameSum(segments, 0);
  for (int i = 0; i < numLocs; ++i) {
    const int s = frames[i] / options.segmentFrames;
    ++perSegment[s];
    frameSum[s] += frames[i];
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

  std::vector<double> centres(segments);
  std::vector<Point2> drift(segments, Point2{0, 0});
  for (int s = 0; s < segments; ++s) centres[s] = frameSum[s] / perSegment[s];
  for (int s = 1; s < segments; ++s)
    drift[s] = {drift[s - 1].x + steps[s - 1].x, drift[s - 1].y + steps[s - 1].y};
  drift = Smooth(centres, drift, options.smoothing);

  const Point2 atZero = Interpolate(centres, drift, 0.0);
  curve.frameDrift.resize(size_t(maxFrame) + 1);
  for (int f = 0; f <= maxFrame; ++f) {
    const Point2 d = Interpolate(centres, drift, f);
    curve.frameDrift[f] = {float(d.x - atZero.x), float(d.y - atZero.y)};
  }
  for (int s = 0; s < segments; ++s) {
    curve.segmentFrame.push_back(float(centres[s]));
    curve.segmentDrift.push_back({float(drift[s].x - atZero.x), float(drift[s].y - atZero.y)});
  }
  return curve;
}

}  // namespace pinpoint
