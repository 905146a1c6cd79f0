#include "analysis/IntersectionDrift.h"

#include "analysis/PointGrid.h"
#include "core/ArgumentChecks.h"
#include "core/HostDispatch.h"
#include "core/StringUtil.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace pinpoint {

namespace {

// Localizations handled by one task when a segment's displacements are collected.
constexpr int kChunk = 4096;

// std::lround's rounding (halves away from zero) without its call.
inline long RoundHalfAway(double v) {
  v = std::min(std::max(v, -1e15), 1e15);  // (beyond: outside every bin anyway)
  return v >= 0 ? long(v + 0.5) : -long(-v + 0.5);  // truncation: floor of a non-negative value
}

// The displacements (target - reference) within `reach` (per axis) of `centre`, for the targets
// given by index, in parts (one per task); `skip(t, r)` excludes reference points.
template <typename Skip>
std::vector<std::vector<float2>> Displacements(const std::vector<float2>& targets, const std::vector<int>& which,
                                  const std::vector<float2>& reference, const PointGrid& grid,
                                  float2 centre, double reach, const Skip& skip) {
  const int chunks = int((which.size() + kChunk - 1) / kChunk);
  std::vector<std::vector<float2>> parts(chunks);
  detail::HostParallelFor(chunks, [&](int c) {
    const size_t end = std::min(which.size(), size_t(c + 1) * kChunk);
    for (size_t k = size_t(c) * kChunk; k < end; ++k) {
      const int t = which[k];
      const float2 p = targets[t];
      grid.Visit(p.x - centre.x, p.y - centre.y, [&](int r) {
        const float dx = p.x - reference[r].x, dy = p.y - reference[r].y;
        if (std::abs(dx - centre.x) <= reach && std::abs(dy - centre.y) <= reach && !skip(t, r))
          parts[c].push_back({dx, dy});
      });
    }
  });
  return parts;
}

// A run of displacements; the displacements of a search are a list of them.
struct Span {
  const float2* data;
  size_t size;
};
constexpr size_t kSpan = size_t(1) << 16;

void AddSpans(std::vector<Span>& spans, const std::vector<float2>& v) {
  for (size_t k = 0; k < v.size(); k += kSpan) spans.push_back({v.data() + k, std::min(kSpan, v.size() - k)});
}

// Contiguous groups of the spans, one per task: at most 16, and few enough that a table of
// `perGroup` counts per group stays within 2^24 values.
std::vector<std::pair<size_t, size_t>> Groups(size_t spans, size_t perGroup) {
  const size_t n = std::max<size_t>(1, std::min({spans, size_t(16), (size_t(1) << 24) / std::max<size_t>(perGroup, 1)}));
  std::vector<std::pair<size_t, size_t>> groups;
  for (size_t k = 0; k < n; ++k) groups.push_back({k * spans / n, (k + 1) * spans / n});
  return groups;
}

// Displacements sorted into square cells, with each cell's count, sums and bounding box: the sum
// over the displacements within a radius of a position takes whole cells that lie inside the
// circle, skips those outside it and tests the points of the cells it crosses only. The test on a
// cell's bounding box is exact: a point's rounded distance is at most its box's farthest
// corner's and at least its box's nearest point's.
class DisplacementCells {
 public:
  // lo, hi: the displacements' bounding box. Built in parallel over groups of spans.
  DisplacementCells(const std::vector<Span>& spans, size_t count, float2 lo, float2 hi, double side) {
    if (count == 0) return;
    x0_ = lo.x, x1_ = hi.x, y0_ = lo.y, y1_ = hi.y;
    constexpr double kMaxCells = double(1 << 22);
    side_ = std::max({side, std::sqrt((x1_ - x0_) * (y1_ - y0_) / kMaxCells), (x1_ - x0_) / 4096,
                      (y1_ - y0_) / 4096, 1e-30});
    columns_ = int((x1_ - x0_) / side_) + 1;
    rows_ = int((y1_ - y0_) / side_) + 1;
    const size_t cells = size_t(columns_) * rows_;
    const std::vector<std::pair<size_t, size_t>> groups = Groups(spans.size(), cells);
    const int ng = int(groups.size());
    // slot[k * cells + c]: where group k's next displacement of cell c goes.
    std::vector<int> slot(size_t(ng) * cells, 0);
    detail::HostParallelFor(ng, [&](int k) {
      int* counts = slot.data() + size_t(k) * cells;
      for (size_t q = groups[k].first; q < groups[k].second; ++q)
        for (size_t e = 0; e < spans[q].size; ++e) ++counts[CellOf(spans[q].data[e])];
    });
    cells_.resize(cells);
    int at = 0;
    for (size_t c = 0; c < cells; ++c) {
      cells_[c].first = at;
      for (int k = 0; k < ng; ++k) {
        const int n = slot[size_t(k) * cells + c];
        slot[size_t(k) * cells + c] = at;
        at += n;
      }
      cells_[c].end = at;
    }
    sorted_.resize(count);
    detail::HostParallelFor(ng, [&](int k) {
      int* next = slot.data() + size_t(k) * cells;
      for (size_t q = groups[k].first; q < groups[k].second; ++q)
        for (size_t e = 0; e < spans[q].size; ++e) {
          const float2 d = spans[q].data[e];
          sorted_[next[CellOf(d)]++] = d;
        }
    });
    constexpr int kCellsPerTask = 1024;
    detail::HostParallelFor(int((cells + kCellsPerTask - 1) / kCellsPerTask), [&](int t) {
      for (size_t c = size_t(t) * kCellsPerTask; c < std::min(cells, size_t(t + 1) * kCellsPerTask); ++c) {
        Cell& cell = cells_[c];
        cell.lo = {INFINITY, INFINITY}, cell.hi = {-INFINITY, -INFINITY};
        for (int k = cell.first; k < cell.end; ++k) {
          const float2 d = sorted_[k];
          cell.sumX += d.x, cell.sumY += d.y;
          cell.lo = {std::min(cell.lo.x, d.x), std::min(cell.lo.y, d.y)};
          cell.hi = {std::max(cell.hi.x, d.x), std::max(cell.hi.y, d.y)};
        }
      }
    });
  }

  // Adds the sums and the count of the displacements d with |d - (sx, sy)|^2 < radius^2.
  void SumWithin(double sx, double sy, double radius, double& mx, double& my, long& n) const {
    if (sorted_.empty()) return;
    const double r2 = radius * radius;
    const int cx0 = Clamp(std::floor((sx - radius - x0_) / side_), columns_);
    const int cx1 = Clamp(std::floor((sx + radius - x0_) / side_), columns_);
    const int cy0 = Clamp(std::floor((sy - radius - y0_) / side_), rows_);
    const int cy1 = Clamp(std::floor((sy + radius - y0_) / side_), rows_);
    for (int cy = cy0; cy <= cy1; ++cy)
      for (int cx = cx0; cx <= cx1; ++cx) {
        const Cell& cell = cells_[size_t(cy) * columns_ + cx];
        if (cell.first == cell.end) continue;
        const double lx = cell.lo.x - sx, hx = cell.hi.x - sx;
        const double ly = cell.lo.y - sy, hy = cell.hi.y - sy;
        const double fx = std::max(std::abs(lx), std::abs(hx)), fy = std::max(std::abs(ly), std::abs(hy));
        const double nx = lx > 0 ? lx : (hx < 0 ? -hx : 0), ny = ly > 0 ? ly : (hy < 0 ? -hy : 0);
        if (nx * nx + ny * ny >= r2) continue;
        if (fx * fx + fy * fy < r2) {
          mx += cell.sumX, my += cell.sumY, n += cell.end - cell.first;
          continue;
        }
        for (int k = cell.first; k < cell.end; ++k) {
          const double ex = sorted_[k].x - sx, ey = sorted_[k].y - sy;
          if (ex * ex + ey * ey < r2) mx += sorted_[k].x, my += sorted_[k].y, ++n;
        }
      }
  }

 private:
  struct Cell {
    int first = 0, end = 0;
    double sumX = 0, sumY = 0;
    float2 lo{0, 0}, hi{0, 0};
  };
  int CellOf(const float2& d) const {
    const int cx = std::min(int((d.x - x0_) / side_), columns_ - 1);
    const int cy = std::min(int((d.y - y0_) / side_), rows_ - 1);
    return cy * columns_ + cx;
  }
  static int Clamp(double c, int count) { return int(std::clamp(c, 0.0, double(count - 1))); }

  double x0_ = 0, x1_ = 0, y0_ = 0, y1_ = 0, side_ = 1;
  int columns_ = 1, rows_ = 1;
  std::vector<float2> sorted_;
  std::vector<Cell> cells_;
};

// MaximizeIntersection over the displacements forEach visits (count of them).
float2 Maximize(const std::vector<Span>& spans, float2 centre, double window, double radius,
                const char* what) {
  size_t count = 0;
  for (const Span& span : spans) count += span.size;
  const double step = radius / 4;
  const int g = int(std::ceil(window / step)), r = 4, side = 2 * (g + r) + 1;
  // Displacements binned at the grid's step around the centre; a grid shift counts the bins
  // within the radius.
  const size_t binCount = size_t(side) * side;
  const std::vector<std::pair<size_t, size_t>> groups = Groups(spans.size(), binCount);
  std::vector<int> groupBins(groups.size() * binCount, 0);
  std::vector<float2> groupLo(groups.size(), {INFINITY, INFINITY}), groupHi(groups.size(), {-INFINITY, -INFINITY});
  detail::HostParallelFor(int(groups.size()), [&](int k) {
    int* b = groupBins.data() + size_t(k) * binCount;
    float2 lo = groupLo[k], hi = groupHi[k];
    for (size_t q = groups[k].first; q < groups[k].second; ++q)
      for (size_t e = 0; e < spans[q].size; ++e) {
        const float2 d = spans[q].data[e];
        lo = {std::min(lo.x, d.x), std::min(lo.y, d.y)};
        hi = {std::max(hi.x, d.x), std::max(hi.y, d.y)};
        const long bx = RoundHalfAway((d.x - centre.x) / step) + g + r;
        const long by = RoundHalfAway((d.y - centre.y) / step) + g + r;
        if (bx >= 0 && by >= 0 && bx < side && by < side) ++b[size_t(by) * side + bx];
      }
    groupLo[k] = lo, groupHi[k] = hi;
  });
  std::vector<int> bins(binCount, 0);
  float2 lo{INFINITY, INFINITY}, hi{-INFINITY, -INFINITY};
  for (size_t k = 0; k < groups.size(); ++k) {
    for (size_t c = 0; c < binCount; ++c) bins[c] += groupBins[k * binCount + c];
    lo = {std::min(lo.x, groupLo[k].x), std::min(lo.y, groupLo[k].y)};
    hi = {std::max(hi.x, groupHi[k].x), std::max(hi.y, groupHi[k].y)};
  }
  int best = -1, bestX = 0, bestY = 0;
  for (int sy = -g; sy <= g; ++sy)
    for (int sx = -g; sx <= g; ++sx) {
      int count = 0;
      for (int oy = -r; oy <= r; ++oy)
        for (int ox = -r; ox <= r; ++ox)
          if (ox * ox + oy * oy < r * r)
            count += bins[size_t(sy + oy + g + r) * side + sx + ox + g + r];
      // Ties go to the shift nearest the centre.
      if (count > best || (count == best && sx * sx + sy * sy < bestX * bestX + bestY * bestY))
        best = count, bestX = sx, bestY = sy;
    }
  if (best <= 0)
    throw std::invalid_argument(SPrintf(
        "%s: no localization coincides with the reference within the search window: use a larger "
        "searchWindow or radius",
        what));
  double sx = centre.x + bestX * step, sy = centre.y + bestY * step;
  const DisplacementCells cells(spans, count, lo, hi, radius / 32);
  for (int it = 0; it < 100; ++it) {
    double mx = 0, my = 0;
    long n = 0;
    cells.SumWithin(sx, sy, radius, mx, my, n);
    if (n == 0) break;
    mx /= n, my /= n;
    const bool settled = std::hypot(mx - sx, my - sy) < 1e-6 * radius;
    sx = mx, sy = my;
    if (settled) break;
  }
  return {float(sx), float(sy)};
}

float2 MaximizeParts(const std::vector<std::vector<float2>>& parts, float2 centre, double window,
                     double radius, const char* what) {
  std::vector<Span> spans;
  for (const auto& part : parts) AddSpans(spans, part);
  return Maximize(spans, centre, window, radius, what);
}

}  // namespace

float2 MaximizeIntersection(const std::vector<float2>& v, float2 centre, double window,
                            double radius, const char* what) {
  std::vector<Span> spans;
  AddSpans(spans, v);
  return Maximize(spans, centre, window, radius, what);
}

SegmentDrift IntersectionDrift(const DriftPoints& p, const std::vector<DriftSegment>& segments,
                               const IntersectionOptions& o) {
  RequirePositiveFinite(o.radius, "radius");
  RequirePositiveFinite(o.searchWindow, "searchWindow");
  const int n = int(segments.size());
  if (n < 2) throw std::invalid_argument("intersection drift needs at least two segments");
  std::vector<float2> raw(p.count);
  for (int i = 0; i < p.count; ++i) raw[i] = {p.x[i], p.y[i]};
  auto noSkip = [](int, int) { return false; };

  // Round one: against the first segment, each window centred on the previous shift.
  std::vector<float2> reference;
  for (int i : segments[0].members) reference.push_back(raw[i]);
  const double reach1 = o.searchWindow + o.radius;
  const PointGrid firstGrid(reference, reach1);
  SegmentDrift drift{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
  float2 previous{0, 0};
  for (int s = 1; s < n; ++s) {
    const auto v =
        Displacements(raw, segments[s].members, reference, firstGrid, previous, reach1, noSkip);
    const std::string what = "segment " + std::to_string(s);
    previous = MaximizeParts(v, previous, o.searchWindow, o.radius, what.c_str());
    drift.dx[s] = previous.x, drift.dy[s] = previous.y;
  }

  // Round two: against the whole table but the segment itself, corrected by round one.
  std::vector<float> frameDrift(size_t(p.numFrames) * 2);
  WriteFrameDrift(segments, drift, p.numFrames, 2, frameDrift.data());
  std::vector<float2> corrected(p.count);
  std::vector<int> segmentOf(p.count);
  for (int s = 0; s < n; ++s)
    for (int i : segments[s].members) segmentOf[i] = s;
  for (int i = 0; i < p.count; ++i)
    corrected[i] = {raw[i].x - frameDrift[2 * size_t(p.frame[i])],
                    raw[i].y - frameDrift[2 * size_t(p.frame[i]) + 1]};
  const double reach2 = 2 * o.radius;
  const PointGrid wholeGrid(corrected, reach2);
  SegmentDrift refined{std::vector<double>(n), std::vector<double>(n)};
  detail::HostParallelFor(n, [&](int s) {
    // The shift round one predicts against the corrected table: its mean drift over the segment.
    double sx = 0, sy = 0;
    for (int i : segments[s].members)
      sx += frameDrift[2 * size_t(p.frame[i])], sy += frameDrift[2 * size_t(p.frame[i]) + 1];
    const double m = double(segments[s].members.size());
    const float2 start{float(sx / m), float(sy / m)};
    auto sameSegment = [&](int, int r) { return segmentOf[r] == s; };
    const auto v = Displacements(raw, segments[s].members, corrected, wholeGrid,
                                                start, reach2, sameSegment);
    const std::string what = "segment " + std::to_string(s) + " (second round)";
    const float2 shift = MaximizeParts(v, start, o.radius, o.radius, what.c_str());
    refined.dx[s] = shift.x, refined.dy[s] = shift.y;
  });
  return refined;
}

}  // namespace pinpoint
