#include "analysis/FiducialDrift.h"

#include "analysis/DriftCurves.h"
#include "analysis/PointGrid.h"
#include "core/ArgumentChecks.h"
#include "core/StringUtil.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace pinpoint {

namespace {

// Per frame, the localization a fiducial takes (-1: none).
using Track = std::vector<int>;

struct Context {
  const DriftPoints& p;
  const std::vector<float2>& xy;
  const PointGrid& grid;
  double radius;
};

template <typename F>
void VisitWithin(const Context& c, float2 centre, const F& f) {
  const double r2 = c.radius * c.radius;
  c.grid.Visit(centre.x, centre.y, [&](int i) {
    const double dx = c.xy[i].x - centre.x, dy = c.xy[i].y - centre.y;
    if (dx * dx + dy * dy < r2) f(i);
  });
}

// The mean of the localizations within the radius, three times over (the place's centre).
float2 Recentre(const Context& c, float2 centre) {
  for (int it = 0; it < 3; ++it) {
    double sx = 0, sy = 0;
    int n = 0;
    VisitWithin(c, centre, [&](int i) { sx += c.xy[i].x, sy += c.xy[i].y, ++n; });
    if (n == 0) break;
    centre = {float(sx / n), float(sy / n)};
  }
  return centre;
}

// In each frame, the localization within the radius of `centre` nearest to centre + drift[frame]
// (drift: (dx, dy) per frame, or empty for none).
Track Follow(const Context& c, float2 centre, const std::vector<double>& dx,
             const std::vector<double>& dy) {
  Track track(c.p.numFrames, -1);
  std::vector<double> best(c.p.numFrames, 0.0);
  VisitWithin(c, centre, [&](int i) {
    const int f = c.p.frame[i];
    const double ex = c.xy[i].x - centre.x - (dx.empty() ? 0 : dx[f]);
    const double ey = c.xy[i].y - centre.y - (dy.empty() ? 0 : dy[f]);
    const double d2 = ex * ex + ey * ey;
    if (track[f] < 0 || d2 < best[f]) track[f] = i, best[f] = d2;
  });
  return track;
}

// Frames in which more than one localization lies within the radius of the centre.
int FramesCrowded(const Context& c, float2 centre) {
  std::vector<int> count(c.p.numFrames, 0);
  VisitWithin(c, centre, [&](int i) { ++count[c.p.frame[i]]; });
  return int(std::count_if(count.begin(), count.end(), [](int n) { return n > 1; }));
}

int FramesPresent(const Track& t) { return int(std::count_if(t.begin(), t.end(), [](int i) { return i >= 0; })); }

// Places whose 3 x 3 cells of one radius hold at least `least` localizations and most among
// their neighbours, recentred.
std::vector<float2> FindCandidates(const Context& c, int least) {
  double x0 = c.xy[0].x, y0 = c.xy[0].y, x1 = x0, y1 = y0;
  for (const float2& q : c.xy)
    x0 = std::min(x0, double(q.x)), x1 = std::max(x1, double(q.x)),
    y0 = std::min(y0, double(q.y)), y1 = std::max(y1, double(q.y));
  const double cell = std::max({c.radius, (x1 - x0) / 4096, (y1 - y0) / 4096});
  const int w = int((x1 - x0) / cell) + 1, h = int((y1 - y0) / cell) + 1;
  std::vector<int> counts(size_t(w) * h, 0), sums(size_t(w) * h, 0);
  for (const float2& q : c.xy)
    ++counts[size_t(std::min(int((q.y - y0) / cell), h - 1)) * w + std::min(int((q.x - x0) / cell), w - 1)];
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int oy = std::max(y - 1, 0); oy <= std::min(y + 1, h - 1); ++oy)
        for (int ox = std::max(x - 1, 0); ox <= std::min(x + 1, w - 1); ++ox)
          sums[size_t(y) * w + x] += counts[size_t(oy) * w + ox];
  std::vector<std::pair<int, float2>> found;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int s = sums[size_t(y) * w + x];
      if (s < least) continue;
      bool peak = true;
      for (int oy = std::max(y - 1, 0); oy <= std::min(y + 1, h - 1) && peak; ++oy)
        for (int ox = std::max(x - 1, 0); ox <= std::min(x + 1, w - 1); ++ox)
          if (sums[size_t(oy) * w + ox] > s) peak = false;
      if (peak)
        found.push_back({s, Recentre(c, {float(x0 + (x + 0.5) * cell), float(y0 + (y + 0.5) * cell)})});
    }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<float2> centres;
  for (const auto& f : found) centres.push_back(f.second);
  return centres;
}

// Per frame, the mean over the tracks present of their position relative to their own mean
// place; frames without any: interpolated; then smoothed. axis 0: x, 1: y, 2: z. A track's mean
// place is the mean over its frames of its position minus the drift there, so a fiducial missing
// in some frames does not shift the drift of the frames it is seen in; the two are found by
// alternating, which settles in a few rounds.
std::vector<double> MeanTrajectory(const DriftPoints& p, const std::vector<Track>& tracks, int axis,
                                   int smoothingFrames) {
  const float* values = axis == 0 ? p.x : axis == 1 ? p.y : p.z;
  std::vector<double> place(tracks.size(), 0.0), sum(p.numFrames), drift(p.numFrames, 0.0);
  std::vector<int> count(p.numFrames);
  for (int round = 0; round < 5; ++round) {
    for (size_t k = 0; k < tracks.size(); ++k) {
      place[k] = 0;
      for (int f = 0; f < p.numFrames; ++f)
        if (tracks[k][f] >= 0) place[k] += values[tracks[k][f]] - drift[f];
      place[k] /= FramesPresent(tracks[k]);
    }
    std::fill(sum.begin(), sum.end(), 0.0);
    std::fill(count.begin(), count.end(), 0);
    for (size_t k = 0; k < tracks.size(); ++k)
      for (int f = 0; f < p.numFrames; ++f)
        if (tracks[k][f] >= 0) sum[f] += values[tracks[k][f]] - place[k], ++count[f];
    for (int f = 0; f < p.numFrames; ++f) drift[f] = count[f] ? sum[f] / count[f] : 0;
  }
  std::vector<double> frames, mean;
  for (int f = 0; f < p.numFrames; ++f)
    if (count[f]) frames.push_back(f), mean.push_back(sum[f] / count[f]);
  mean = SmoothLocalQuadratic(frames, mean, smoothingFrames);
  std::vector<double> out(p.numFrames);
  for (int f = 0; f < p.numFrames; ++f)
    out[f] = InterpolateLinear(frames, mean, std::clamp(double(f), frames.front(), frames.back()));
  return out;
}

}  // namespace

int FiducialDrift(const DriftPoints& p, const std::vector<float2>& picked, const FiducialOptions& o,
                  int stride, float* out) {
  RequirePositiveFinite(o.radius, "radius");
  if (!(o.minFrameFraction > 0 && o.minFrameFraction <= 1))
    throw std::invalid_argument(SPrintf("minFrameFraction must be in (0, 1], got %g", o.minFrameFraction));
  std::vector<float2> xy(p.count);
  for (int i = 0; i < p.count; ++i) xy[i] = {p.x[i], p.y[i]};
  const PointGrid grid(xy, o.radius);
  const Context c{p, xy, grid, o.radius};
  const int least = int(std::ceil(o.minFrameFraction * p.numFrames));

  std::vector<float2> centres;
  std::vector<Track> tracks;
  const std::vector<float2> candidates = picked.empty() ? FindCandidates(c, least) : picked;
  for (size_t k = 0; k < candidates.size(); ++k) {
    const float2 centre = Recentre(c, candidates[k]);
    const bool taken = std::any_of(centres.begin(), centres.end(), [&](float2 q) {
      return std::hypot(q.x - centre.x, q.y - centre.y) < o.radius;
    });
    if (taken && picked.empty()) continue;
    Track track = Follow(c, centre, {}, {});
    if (FramesPresent(track) < least) {
      if (picked.empty()) continue;
      throw std::invalid_argument(SPrintf(
          "picked position %d (%g, %g) has localizations within %g in %d of %d frames, fewer than "
          "the %d (minFrameFraction %g) of a fiducial",
          int(k), candidates[k].x, candidates[k].y, o.radius, FramesPresent(track), p.numFrames,
          least, o.minFrameFraction));
    }
    // Two persistent spots within the radius: neither can be followed by taking the nearest.
    if (2 * FramesCrowded(c, centre) > FramesPresent(track)) {
      if (picked.empty()) continue;
      throw std::invalid_argument(SPrintf(
          "picked position %d (%g, %g) holds more than one localization within %g in most of its "
          "frames: two spots, not one fiducial",
          int(k), candidates[k].x, candidates[k].y, o.radius));
    }
    centres.push_back(centre);
    tracks.push_back(std::move(track));
  }
  if (tracks.empty())
    throw std::invalid_argument(SPrintf(
        "no fiducial found: no place holds localizations within %g in at least %d of the %d frames "
        "(minFrameFraction %g)",
        o.radius, least, p.numFrames, o.minFrameFraction));

  // Second pass: each frame's localization nearest to where the first pass puts the fiducial.
  const std::vector<double> dx = MeanTrajectory(p, tracks, 0, o.smoothingFrames);
  const std::vector<double> dy = MeanTrajectory(p, tracks, 1, o.smoothingFrames);
  for (size_t k = 0; k < tracks.size(); ++k) tracks[k] = Follow(c, centres[k], dx, dy);
  const int axes = p.z && stride == 3 ? 3 : 2;
  for (int axis = 0; axis < axes; ++axis) {
    const std::vector<double> d = MeanTrajectory(p, tracks, axis, o.smoothingFrames);
    for (int f = 0; f < p.numFrames; ++f) out[size_t(f) * stride + axis] = float(d[f] - d[0]);
  }
  return int(tracks.size());
}

}  // namespace pinpoint
