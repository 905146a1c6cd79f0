#include "analysis/IntersectionDrift.h"

#include "analysis/PointGrid.h"
#include "core/ArgumentChecks.h"
#include "core/HostDispatch.h"
#include "core/StringUtil.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pinpoint {

namespace {

// Targets handled by one task when a search's pairs are scanned.
constexpr int kChunk = 4096;

// std::lround's rounding (halves away from zero) without its call.
inline long RoundHalfAway(double v) {
  v = std::min(std::max(v, -1e15), 1e15);  // (beyond: outside every bin anyway)
  return v >= 0 ? long(v + 0.5) : -long(-v + 0.5);  // truncation: floor of a non-negative value
}

// The coarse bin of an offset u along an axis is RoundHalfAway(u / step): for u >= 0 a
// non-decreasing function of u, so that it is given by the smallest float offsets of each bin,
// edges[k] (edges[0] = 0, the last edge infinite), found once by bisection over the floats.
std::vector<float> BinEdges(double step, double reach) {
  const int bins = int(reach / step) + 3;
  std::vector<float> edges(size_t(bins) + 1, INFINITY);
  edges[0] = 0;
  auto bin = [&](uint32_t bits) {
    float u;
    std::memcpy(&u, &bits, sizeof u);
    return RoundHalfAway(double(u) / step);
  };
  uint32_t infinity;
  const float inf = INFINITY;
  std::memcpy(&infinity, &inf, sizeof inf);
  for (int k = 1; k < bins; ++k) {
    uint32_t lo = 0, hi = infinity;  // bin(lo) < k <= bin(hi)
    while (hi - lo > 1) {
      const uint32_t mid = lo + (hi - lo) / 2;
      (bin(mid) >= k ? hi : lo) = mid;
    }
    std::memcpy(&edges[k], &hi, sizeof hi);
  }
  return edges;
}

// RoundHalfAway(u / step) from the edges, |u| below the last finite one: a first guess from the
// product with 1 / step, off by at most one, corrected by the two edges around it.
inline int BinOf(float u, const float* edges, float inverse) {
  const float a = std::abs(u);
  const int guess = int(a * inverse + 0.5f);
  const int k = guess - (a < edges[guess]) + (a >= edges[guess + 1]);
  return u < 0 ? -k : k;
}

// The pairs of one search: every (target, reference point) whose displacement target - reference
// lies within `reach` (per axis) of `centre`, reference points of group `skip` excluded. The
// displacements are never stored all at once: each scan visits the pairs again and keeps what it
// needs.
struct Search {
  const float2* targets = nullptr;
  int count = 0;
  const PointGrid* grid = nullptr;      // of the reference points
  const int* group = nullptr;           // per point of grid->Sorted(), or null: nothing skipped
  int skip = -1;
  float2 centre{0, 0};
  double window = 0, radius = 0, reach = 0;
  double margin = 0;  // of the collections (see Collection)

  int Chunks() const { return (count + kChunk - 1) / kChunk; }
  // Coarse grid of shifts: steps of radius / 4, g steps either way, a count disc of r steps.
  double Step() const { return radius / 4; }
  int G() const { return int(std::ceil(window / Step())); }
  static constexpr int kR = 4;
  int Side() const { return 2 * (G() + kR) + 1; }
};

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
  DisplacementCells() = default;
  // lo, hi: the displacements' bounding box. Built in parallel over groups of spans.
  DisplacementCells(const std::vector<Span>& spans, size_t count, float2 lo, float2 hi, double side) {
    if (count == 0) return;
    x0_ = lo.x, x1_ = hi.x, y0_ = lo.y, y1_ = hi.y;
    constexpr double kMaxCells = double(1 << 22);
    side_ = std::max({side, std::sqrt((x1_ - x0_) * (y1_ - y0_) / kMaxCells), (x1_ - x0_) / 4096,
                      (y1_ - y0_) / 4096, 1e-30});
    inverseSide_ = 1 / side_;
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
    prefix_.resize(size_t(rows_) * (columns_ + 1));
    detail::HostParallelFor(rows_, [&](int cy) {
      Sums* p = prefix_.data() + size_t(cy) * (columns_ + 1);
      for (int cx = 0; cx < columns_; ++cx) {
        const Cell& cell = cells_[size_t(cy) * columns_ + cx];
        p[cx + 1] = {p[cx].n + (cell.end - cell.first), p[cx].x + cell.sumX, p[cx].y + cell.sumY};
      }
    });
  }

  // Adds the sums and the count of the displacements d with |d - (sx, sy)|^2 < radius^2. Row by
  // row of cells: the run of cells that lie wholly inside the circle (with a cell to spare at
  // either end, against rounding) is taken from the row's running sums; the cells at its ends
  // that may reach the circle are tested by their bounding boxes and, when crossed, point by point.
  void SumWithin(double sx, double sy, double radius, double& mx, double& my, long& n) const {
    if (sorted_.empty()) return;
    const double r2 = radius * radius;
    const double in = radius * (1 - 1e-9), out = radius * (1 + 1e-9);
    const int cy0 = Clamp(std::floor((sy - radius - y0_) / side_) - 1, rows_);
    const int cy1 = Clamp(std::floor((sy + radius - y0_) / side_) + 1, rows_);
    for (int cy = cy0; cy <= cy1; ++cy) {
      const double yl = y0_ + cy * side_ - sy, yh = yl + side_;
      const double nearY = yl > 0 ? yl : (yh < 0 ? -yh : 0), farY = std::max(std::abs(yl), std::abs(yh));
      if (nearY >= out) continue;
      const double wo = std::sqrt(out * out - nearY * nearY);
      const int a = Clamp(std::floor((sx - wo - x0_) / side_) - 1, columns_);
      const int b = Clamp(std::floor((sx + wo - x0_) / side_) + 1, columns_);
      int ia = b + 1, ib = b;  // the cells wholly inside: [ia, ib]
      if (farY < in) {
        const double wi = std::sqrt(in * in - farY * farY);
        ia = std::max(a, int(std::ceil((sx - wi - x0_) / side_)) + 1);
        ib = std::min(b, int(std::floor((sx + wi - x0_) / side_)) - 2);
        if (ia > ib) ia = b + 1, ib = b;
      }
      const size_t row = size_t(cy) * columns_;
      for (int cx = a; cx <= b; ++cx) {
        if (cx == ia) {
          const Sums& lo = prefix_[row + cy + ia];
          const Sums& hi = prefix_[row + cy + ib + 1];
          mx += hi.x - lo.x, my += hi.y - lo.y, n += hi.n - lo.n;
          cx = ib;
          continue;
        }
        const Cell& cell = cells_[row + cx];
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
  }

 private:
  struct Cell {
    int first = 0, end = 0;
    double sumX = 0, sumY = 0;
    float2 lo{0, 0}, hi{0, 0};
  };
  struct Sums {
    long n = 0;
    double x = 0, y = 0;
  };
  int CellOf(const float2& d) const {
    // (By the product with 1 / side: a point may fall in the cell beside its own by a rounding,
    // which the sums' spare cells and bounding boxes allow for.)
    const int cx = std::min(int((d.x - x0_) * inverseSide_), columns_ - 1);
    const int cy = std::min(int((d.y - y0_) * inverseSide_), rows_ - 1);
    return cy * columns_ + cx;
  }
  static int Clamp(double c, int count) { return int(std::clamp(c, 0.0, double(count - 1))); }

  double x0_ = 0, x1_ = 0, y0_ = 0, y1_ = 0, side_ = 1, inverseSide_ = 1;
  int columns_ = 1, rows_ = 1;
  std::vector<float2> sorted_;
  std::vector<Cell> cells_;
  // Running sums of each row's cells: row cy's first c cells at prefix_[cy * (columns_ + 1) + c].
  std::vector<Sums> prefix_;
};


// What one scan of a chunk of targets keeps.
struct Partial {
  std::vector<int> bins;  // coarse bins of the displacements around the centre (Side() squared)
  long core = 0;          // displacements within radius - margin of the collection's position
  double coreX = 0, coreY = 0;
  std::vector<float2> ring;  // those between radius - margin and radius + margin of it
};

// The displacements of a search around a position `at`, enough to sum exactly the ones within the
// radius of any position s with |s - at| < margin: those within radius - margin of `at` are within
// the radius of s and kept as a count and sums; those farther than radius + margin are not, and
// are dropped; the ring between is kept point by point.
struct Collection {
  double atX = 0, atY = 0, margin = -1;  // margin < 0: nothing collected yet
  long core = 0;
  double coreX = 0, coreY = 0;
  DisplacementCells cells;  // the ring

  bool Covers(double sx, double sy) const {
    return margin >= 0 && std::hypot(sx - atX, sy - atY) < 0.999 * margin;
  }
  // Adds the sums and the count of the displacements d with |d - (sx, sy)|^2 < radius^2.
  void SumWithin(double sx, double sy, double radius, double& mx, double& my, long& n) const {
    mx += coreX, my += coreY, n += core;
    cells.SumWithin(sx, sy, radius, mx, my, n);
  }
};

// Scans the pairs of targets [chunk * kChunk, ...) of a search: bins them (Binned) and collects
// them around (atX, atY) with the given margin (Collected) into `out`.
template <bool Binned, bool Collected>
void ScanChunk(const Search& s, int chunk, double atX, double atY, double margin, Partial& out) {
  const int begin = chunk * kChunk, end = std::min(s.count, begin + kChunk);
  const float2* ref = s.grid->Sorted().data();
  const float2 c = s.centre;
  // The largest float within the reach: |u| <= reach for a float u exactly when |u| <= it.
  float reach = float(s.reach);
  if (double(reach) > s.reach) reach = std::nextafter(reach, 0.0f);
  const std::vector<float> edgeList = Binned ? BinEdges(s.Step(), s.reach) : std::vector<float>();
  const float* edges = edgeList.data();
  const int* const group = s.group;  // (locals: the bins' stores could alias the search's fields)
  const int skip = s.skip;
  const float inverse = float(1 / s.Step());
  const int offset = s.G() + Search::kR, side = s.Side();
  // The ring test in floats, its bounds moved outwards by more than the floats' rounding of the
  // distance (the displacements themselves are exact): the core stays within radius - margin and
  // what is dropped beyond radius + margin.
  const double slack = 1e-6 * (std::abs(atX) + std::abs(atY) + s.reach + s.radius + margin);
  const double inner = s.radius - margin - slack, outer = s.radius + margin + slack;
  const float inner2 = inner > 0 ? float(inner * inner) : -1.0f, outer2 = float(outer * outer);
  const float ax = float(atX), ay = float(atY);
  // Four copies of the bins, taken in turn: pairs one after the other mostly fall in the same bin,
  // and increments of one counter would wait for each other.
  const size_t binCount = size_t(side) * side;
  std::vector<int> copies(Binned ? 4 * binCount : 0, 0);
  int* bins = copies.data();
  long core = 0;
  double sumX[2] = {0, 0}, sumY[2] = {0, 0};  // two chains of additions, taken in turn
  std::vector<float2>& ring = out.ring;
  size_t rung = ring.size();  // ring[0, rung) are kept; the rest is room
#if defined(__SSE2__)
  // The pairs of points [b, e) with target q four at a time, as the loop below does them one by
  // one; returns where it stopped. The coarse bin is the product's guess unless that is within
  // its rounding of a bin edge (then it is looked up); the core's sums are accumulated as
  // offsets from the collection's position, per call in floats (a few dozen small values).
  // Within the reach |bin| <= g + 4 = offset: the guess is off only this near an edge.
  const float nearEdge = 4e-7f * float(offset + 6);
  const int trash = int(4 * binCount);
  if (Binned) copies.push_back(0);  // the count of pairs that are not in the search
  bins = copies.data();
  auto ScanFour = [&](const float2 q, int b, int e, float2* ringOut, size_t& rungOut, long& coreOut,
                      double& sumXOut, double& sumYOut) {
    const __m128 px = _mm_set1_ps(q.x), py = _mm_set1_ps(q.y);
    const __m128 cx = _mm_set1_ps(c.x), cy = _mm_set1_ps(c.y);
    const __m128 reach4 = _mm_set1_ps(reach), inv4 = _mm_set1_ps(inverse), half = _mm_set1_ps(0.5f);
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 signMask = _mm_castsi128_ps(_mm_set1_epi32(int(0x80000000u)));
    const __m128 low = _mm_set1_ps(nearEdge), high = _mm_set1_ps(1 - nearEdge);
    const __m128 off4 = _mm_set1_ps(float(offset)), side4 = _mm_set1_ps(float(side));
    const __m128 lane = _mm_set_ps(3.0f * float(binCount), 2.0f * float(binCount), float(binCount), 0.0f);
    const __m128 trash4 = _mm_set1_ps(float(trash));
    const __m128 ax4 = _mm_set1_ps(ax), ay4 = _mm_set1_ps(ay);
    const __m128 in2 = _mm_set1_ps(inner2), out2 = _mm_set1_ps(outer2);
    const __m128i skip4 = _mm_set1_epi32(skip);
    __m128 relX = _mm_setzero_ps(), relY = _mm_setzero_ps();
    __m128i count = _mm_setzero_si128();
    int k = b;
    alignas(16) int index[4];
    alignas(16) float ddx[4], ddy[4];
    for (; k + 4 <= e; k += 4) {
      const __m128 r01 = _mm_loadu_ps(&ref[k].x), r23 = _mm_loadu_ps(&ref[k + 2].x);
      const __m128 rx = _mm_shuffle_ps(r01, r23, _MM_SHUFFLE(2, 0, 2, 0));
      const __m128 ry = _mm_shuffle_ps(r01, r23, _MM_SHUFFLE(3, 1, 3, 1));
      const __m128 dx = _mm_sub_ps(px, rx), dy = _mm_sub_ps(py, ry);
      const __m128 ux = _mm_sub_ps(dx, cx), uy = _mm_sub_ps(dy, cy);
      const __m128 aX = _mm_and_ps(ux, absMask), aY = _mm_and_ps(uy, absMask);
      __m128 ok = _mm_and_ps(_mm_cmple_ps(aX, reach4), _mm_cmple_ps(aY, reach4));
      if (group) {
        const __m128i same = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(group + k)), skip4);
        ok = _mm_andnot_ps(_mm_castsi128_ps(same), ok);
      }
      const int okBits = _mm_movemask_ps(ok);
      if (okBits == 0) continue;
      if (Binned) {
        // Coarse bins.
        const __m128 gx = _mm_add_ps(_mm_mul_ps(aX, inv4), half), gy = _mm_add_ps(_mm_mul_ps(aY, inv4), half);
        const __m128 kx = _mm_cvtepi32_ps(_mm_cvttps_epi32(gx)), ky = _mm_cvtepi32_ps(_mm_cvttps_epi32(gy));
        const __m128 fx = _mm_sub_ps(gx, kx), fy = _mm_sub_ps(gy, ky);
        const __m128 near = _mm_or_ps(_mm_or_ps(_mm_cmplt_ps(fx, low), _mm_cmpgt_ps(fx, high)),
                                      _mm_or_ps(_mm_cmplt_ps(fy, low), _mm_cmpgt_ps(fy, high)));
        const __m128 bx = _mm_add_ps(_mm_xor_ps(kx, _mm_and_ps(ux, signMask)), off4);
        const __m128 by = _mm_add_ps(_mm_xor_ps(ky, _mm_and_ps(uy, signMask)), off4);
        __m128 at = _mm_add_ps(_mm_add_ps(_mm_mul_ps(by, side4), bx), lane);
        at = _mm_or_ps(_mm_and_ps(ok, at), _mm_andnot_ps(ok, trash4));
        _mm_store_si128(reinterpret_cast<__m128i*>(index), _mm_cvttps_epi32(at));
        if (int nearBits = _mm_movemask_ps(_mm_and_ps(near, ok))) {
          _mm_store_ps(ddx, ux), _mm_store_ps(ddy, uy);
          for (int j = 0; j < 4; ++j)
            if (nearBits & (1 << j))
              index[j] = int(j * binCount) + (BinOf(ddy[j], edges, inverse) + offset) * side +
                         BinOf(ddx[j], edges, inverse) + offset;
        }
        ++bins[index[0]], ++bins[index[1]], ++bins[index[2]], ++bins[index[3]];
      }
      if (!Collected) continue;
      // Core and ring.
      const __m128 ex = _mm_sub_ps(dx, ax4), ey = _mm_sub_ps(dy, ay4);
      const __m128 r2 = _mm_add_ps(_mm_mul_ps(ex, ex), _mm_mul_ps(ey, ey));
      const __m128 inCore = _mm_and_ps(ok, _mm_cmplt_ps(r2, in2));
      const __m128 inRing = _mm_andnot_ps(inCore, _mm_and_ps(ok, _mm_cmplt_ps(r2, out2)));
      relX = _mm_add_ps(relX, _mm_and_ps(inCore, ex));
      relY = _mm_add_ps(relY, _mm_and_ps(inCore, ey));
      count = _mm_sub_epi32(count, _mm_castps_si128(inCore));
      if (int ringBits = _mm_movemask_ps(inRing)) {
        _mm_store_ps(ddx, dx), _mm_store_ps(ddy, dy);
        for (int j = 0; j < 4; ++j)
          if (ringBits & (1 << j)) ringOut[rungOut++] = {ddx[j], ddy[j]};
      }
    }
    alignas(16) float hx[4], hy[4];
    alignas(16) int hn[4];
    _mm_store_ps(hx, relX), _mm_store_ps(hy, relY);
    _mm_store_si128(reinterpret_cast<__m128i*>(hn), count);
    const long n = long(hn[0]) + hn[1] + hn[2] + hn[3];
    coreOut += n;
    sumXOut += (double(hx[0]) + hx[1]) + (double(hx[2]) + hx[3]) + double(n) * ax;
    sumYOut += (double(hy[0]) + hy[1]) + (double(hy[2]) + hy[3]) + double(n) * ay;
    return k;
  };
#endif
  for (int t = begin; t < end; ++t) {
    const float2 p = s.targets[t];
    s.grid->VisitRows(p.x - c.x, p.y - c.y, [&](int b, int e) {
      if (Collected && ring.size() < rung + size_t(e - b)) ring.resize(std::max(2 * ring.size(), rung + size_t(e - b)));
      int k = b;
#if defined(__SSE2__)
      k = ScanFour(p, b, e, ring.data(), rung, core, sumX[0], sumY[0]);
#endif
      for (; k < e; ++k) {
        const float dx = p.x - ref[k].x, dy = p.y - ref[k].y;
        if (!(std::abs(dx - c.x) <= reach && std::abs(dy - c.y) <= reach)) continue;
        if (group && group[k] == skip) continue;
        if (Binned) {
          const long bx = BinOf(dx - c.x, edges, inverse) + offset;
          const long by = BinOf(dy - c.y, edges, inverse) + offset;
          if (bx >= 0 && by >= 0 && bx < side && by < side) ++bins[(k & 3) * binCount + size_t(by) * side + bx];
        }
        if (Collected) {
          // Without branches: which of the two a pair goes to is hard to predict.
          const float ex = dx - ax, ey = dy - ay, r2 = ex * ex + ey * ey;
          const bool inCore = r2 < inner2, inRing = !inCore && r2 < outer2;
          core += inCore;
          sumX[k & 1] += inCore ? double(dx) : 0.0;
          sumY[k & 1] += inCore ? double(dy) : 0.0;
          ring[rung] = {dx, dy};
          rung += inRing;
        }
      }
    });
  }
  if (Collected) ring.resize(rung);
  if (Binned) {
    out.bins.assign(binCount, 0);
    for (int q = 0; q < 4; ++q)
      for (size_t b = 0; b < binCount; ++b) out.bins[b] += copies[q * binCount + b];
  }
  out.core += core, out.coreX += sumX[0] + sumX[1], out.coreY += sumY[0] + sumY[1];
}

// The collection of the partials' parts, the core summed in chunk order, the ring sorted into
// cells of a 128th of the radius.
Collection Gather(std::vector<Partial>& parts, double atX, double atY, double margin, double radius) {
  Collection col;
  col.atX = atX, col.atY = atY, col.margin = margin;
  std::vector<Span> spans;
  size_t count = 0;
  float2 lo{INFINITY, INFINITY}, hi{-INFINITY, -INFINITY};
  for (Partial& q : parts) {
    col.core += q.core, col.coreX += q.coreX, col.coreY += q.coreY;
    for (const float2& d : q.ring) {
      lo = {std::min(lo.x, d.x), std::min(lo.y, d.y)};
      hi = {std::max(hi.x, d.x), std::max(hi.y, d.y)};
    }
    count += q.ring.size();
    AddSpans(spans, q.ring);
  }
  col.cells = DisplacementCells(spans, count, lo, hi, radius / 128);
  for (Partial& q : parts) q.ring = {};
  return col;
}

Collection Collect(const Search& s, double atX, double atY) {
  const double margin = s.margin;
  std::vector<Partial> parts(s.Chunks());
  detail::HostParallelFor(int(parts.size()), [&](int c) {
    ScanChunk<false, true>(s, c, atX, atY, margin, parts[c]);
  });
  return Gather(parts, atX, atY, margin, s.radius);
}

// The best shift of the coarse grid from the summed bins of a search's partials; raises
// std::invalid_argument naming `what` when no displacement is within the window.
std::pair<double, double> CoarseBest(const Search& s, const std::vector<Partial>& parts, const char* what) {
  const int g = s.G(), r = Search::kR, side = s.Side();
  std::vector<int> bins(size_t(side) * side, 0);
  for (const Partial& q : parts)
    for (size_t c = 0; c < bins.size(); ++c) bins[c] += q.bins[c];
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
  return {s.centre.x + bestX * s.Step(), s.centre.y + bestY * s.Step()};
}

// From the coarse best shift, the fixed point of s = mean of the displacements within the radius
// of s. `col` may hold a collection already; it is collected again whenever s leaves its cover.
float2 Refine(const Search& s, double sx, double sy, Collection col) {
  for (int it = 0; it < 100; ++it) {
    if (!col.Covers(sx, sy)) col = Collect(s, sx, sy);
    double mx = 0, my = 0;
    long n = 0;
    col.SumWithin(sx, sy, s.radius, mx, my, n);
    if (n == 0) break;
    mx /= n, my /= n;
    const bool settled = std::hypot(mx - sx, my - sy) < 1e-6 * s.radius;
    sx = mx, sy = my;
    if (settled) break;
  }
  return {float(sx), float(sy)};
}

// Scans every chunk of every search once, binning the pairs and, where `guess` is set, collecting
// them around the search's centre; returns each search's partials.
std::vector<std::vector<Partial>> FirstScan(const std::vector<Search>& searches, bool guess) {
  std::vector<std::vector<Partial>> parts(searches.size());
  std::vector<std::pair<int, int>> tasks;
  for (size_t j = 0; j < searches.size(); ++j) {
    parts[j].resize(searches[j].Chunks());
    for (int c = 0; c < searches[j].Chunks(); ++c) tasks.push_back({int(j), c});
  }
  detail::HostParallelFor(int(tasks.size()), [&](int k) {
    const Search& s = searches[tasks[k].first];
    Partial& out = parts[tasks[k].first][tasks[k].second];
    if (guess)
      ScanChunk<true, true>(s, tasks[k].second, s.centre.x, s.centre.y, s.margin, out);
    else
      ScanChunk<true, false>(s, tasks[k].second, 0, 0, 0, out);
  });
  return parts;
}

}  // namespace

float2 MaximizeIntersection(const std::vector<float2>& v, float2 centre, double window,
                            double radius, const char* what) {
  Search s;
  s.centre = centre, s.window = window, s.radius = radius;
  const int offset = s.G() + Search::kR, side = s.Side();
  std::vector<Partial> parts(1);
  parts[0].bins.assign(size_t(side) * side, 0);
  for (const float2& d : v) {
    const long bx = RoundHalfAway((d.x - centre.x) / s.Step()) + offset;
    const long by = RoundHalfAway((d.y - centre.y) / s.Step()) + offset;
    if (bx >= 0 && by >= 0 && bx < side && by < side) ++parts[0].bins[size_t(by) * side + bx];
  }
  const auto [sx, sy] = CoarseBest(s, parts, what);
  // Every displacement in the ring: covers every position.
  float2 lo{INFINITY, INFINITY}, hi{-INFINITY, -INFINITY};
  for (const float2& d : v) {
    lo = {std::min(lo.x, d.x), std::min(lo.y, d.y)};
    hi = {std::max(hi.x, d.x), std::max(hi.y, d.y)};
  }
  std::vector<Span> spans;
  AddSpans(spans, v);
  Collection all;
  all.margin = std::numeric_limits<double>::infinity();
  all.cells = DisplacementCells(spans, v.size(), lo, hi, radius / 32);
  return Refine(s, sx, sy, std::move(all));
}

SegmentDrift IntersectionDrift(const DriftPoints& p, const std::vector<DriftSegment>& segments,
                               const IntersectionOptions& o) {
  RequirePositiveFinite(o.radius, "radius");
  RequirePositiveFinite(o.searchWindow, "searchWindow");
  RequirePositiveFinite(o.ringMargin, "ringMargin");
  if (o.rounds != 1 && o.rounds != 2) throw std::invalid_argument("intersection drift has one or two rounds");
  const int n = int(segments.size());
  if (n < 2) throw std::invalid_argument("intersection drift needs at least two segments");
  // Each segment's localizations, contiguous and in the order of squares of twice the radius
  // row by row: the targets scanned one after the other then meet much the same reference points.
  std::vector<std::vector<float2>> targets(n);
  detail::HostParallelFor(n, [&](int s) {
    const std::vector<int>& members = segments[s].members;
    float x0 = INFINITY, y0 = INFINITY;
    for (int i : members) x0 = std::min(x0, p.x[i]), y0 = std::min(y0, p.y[i]);
    const double side = 2 * o.radius;
    std::vector<std::pair<uint64_t, int>> keys(members.size());
    for (size_t k = 0; k < members.size(); ++k) {
      const int i = members[k];
      const uint64_t cx = uint64_t(std::min((p.x[i] - x0) / side, 4e9));
      const uint64_t cy = uint64_t(std::min((p.y[i] - y0) / side, 4e9));
      keys[k] = {(cy << 32) | cx, i};
    }
    std::sort(keys.begin(), keys.end());
    targets[s].reserve(members.size());
    for (const auto& key : keys) targets[s].push_back({p.x[key.second], p.y[key.second]});
  });

  // Round one: against the first segment, each window centred on the previous shift.
  const double reach1 = o.searchWindow + o.radius;
  const PointGrid firstGrid(targets[0], reach1);
  SegmentDrift drift{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
  float2 previous{0, 0};
  for (int s = 1; s < n; ++s) {
    Search search;
    search.targets = targets[s].data(), search.count = int(targets[s].size());
    search.grid = &firstGrid;
    search.centre = previous, search.window = o.searchWindow, search.radius = o.radius;
    search.reach = reach1, search.margin = o.ringMargin * o.radius;
    const std::string what = "segment " + std::to_string(s);
    const std::vector<Partial> parts = std::move(FirstScan({search}, false)[0]);
    const auto [sx, sy] = CoarseBest(search, parts, what.c_str());
    previous = Refine(search, sx, sy, Collection());
    drift.dx[s] = previous.x, drift.dy[s] = previous.y;
  }

  if (o.rounds == 1) return drift;

  // Round two: against the whole table but the segment itself, corrected by round one.
  std::vector<float> frameDrift(size_t(p.numFrames) * 2);
  WriteFrameDrift(segments, drift, p.numFrames, 2, frameDrift.data());
  std::vector<float2> corrected(p.count);
  std::vector<int> segmentOf(p.count);
  for (int s = 0; s < n; ++s)
    for (int i : segments[s].members) segmentOf[i] = s;
  for (int i = 0; i < p.count; ++i)
    corrected[i] = {p.x[i] - frameDrift[2 * size_t(p.frame[i])],
                    p.y[i] - frameDrift[2 * size_t(p.frame[i]) + 1]};
  const double reach2 = 2 * o.radius;
  const PointGrid wholeGrid(corrected, reach2);
  std::vector<int> sortedSegment(p.count);
  for (int k = 0; k < p.count; ++k) sortedSegment[k] = segmentOf[wholeGrid.Order()[k]];
  std::vector<Search> searches(n);
  for (int s = 0; s < n; ++s) {
    // The shift round one predicts against the corrected table: its mean drift over the segment.
    double sx = 0, sy = 0;
    for (int i : segments[s].members)
      sx += frameDrift[2 * size_t(p.frame[i])], sy += frameDrift[2 * size_t(p.frame[i]) + 1];
    const double m = double(segments[s].members.size());
    Search& search = searches[s];
    search.targets = targets[s].data(), search.count = int(targets[s].size());
    search.grid = &wholeGrid, search.group = sortedSegment.data(), search.skip = s;
    search.centre = {float(sx / m), float(sy / m)};
    search.window = o.radius, search.radius = o.radius, search.reach = reach2;
    search.margin = o.ringMargin * o.radius;
  }
  // The shift moves little from the prediction: the first scan collects around it already.
  std::vector<std::vector<Partial>> parts = FirstScan(searches, true);
  SegmentDrift refined{std::vector<double>(n), std::vector<double>(n)};
  detail::HostParallelFor(n, [&](int s) {
    const Search& search = searches[s];
    const std::string what = "segment " + std::to_string(s) + " (second round)";
    const auto [sx, sy] = CoarseBest(search, parts[s], what.c_str());
    Collection near = Gather(parts[s], search.centre.x, search.centre.y, search.margin, o.radius);
    const float2 shift = Refine(search, sx, sy, std::move(near));
    refined.dx[s] = shift.x, refined.dy[s] = shift.y;
  });
  return refined;
}

}  // namespace pinpoint
