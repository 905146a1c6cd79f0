#include "analysis/IntersectionDrift.h"

#include "analysis/CoincidenceField.h"
#include "analysis/PointGrid.h"
#include "core/ArgumentChecks.h"
#include "core/HostDispatch.h"
#include "core/StringUtil.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pinpoint {

namespace {

// Targets handled by one task when a search's pairs are scanned or a field summed over them.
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

// The pairs of one search of round one: every (target, reference point) whose displacement
// target - reference lies within `reach` (per axis) of `centre`, binned on a coarse grid of shifts.
struct Search {
  const float2* targets = nullptr;
  int count = 0;
  const PointGrid* grid = nullptr;  // of the reference points
  float2 centre{0, 0};
  double window = 0, radius = 0, reach = 0;
  int stride = 1;  // every this many targets counted

  int Chunks() const { return (count + kChunk - 1) / kChunk; }
  // Coarse grid of shifts: steps of radius / 4, g steps either way, a count disc of r steps.
  double Step() const { return radius / 4; }
  int G() const { return int(std::ceil(window / Step())); }
  static constexpr int kR = 4;
  int Side() const { return 2 * (G() + kR) + 1; }
};

std::invalid_argument NoCoincidence(const char* what) {
  return std::invalid_argument(SPrintf(
      "%s: no localization coincides with the reference within the search window: use a larger "
      "searchWindow or radius",
      what));
}

// Scans the pairs of targets [chunk * kChunk, ...) of a search and bins them into `bins`.
void ScanChunk(const Search& s, int chunk, std::vector<int>& binsOut) {
  const int begin = chunk * kChunk, end = std::min(s.count, begin + kChunk);
  const float2* ref = s.grid->Sorted().data();
  const float2 c = s.centre;
  // The largest float within the reach: |u| <= reach for a float u exactly when |u| <= it.
  float reach = float(s.reach);
  if (double(reach) > s.reach) reach = std::nextafter(reach, 0.0f);
  const std::vector<float> edgeList = BinEdges(s.Step(), s.reach);
  const float* edges = edgeList.data();
  const float inverse = float(1 / s.Step());
  const int offset = s.G() + Search::kR, side = s.Side();
  // Four copies of the bins, taken in turn: pairs one after the other mostly fall in the same bin,
  // and increments of one counter would wait for each other.
  const size_t binCount = size_t(side) * side;
  std::vector<int> copies(4 * binCount, 0);
  int* bins = copies.data();
#if defined(__SSE2__)
  // The pairs of points [b, e) with target q four at a time, as the loop below does them one by
  // one; returns where it stopped. The coarse bin is the product's guess unless that is within
  // its rounding of a bin edge (then it is looked up).
  // Within the reach |bin| <= g + 4 = offset: the guess is off only this near an edge.
  const float nearEdge = 4e-7f * float(offset + 6);
  const int trash = int(4 * binCount);
  copies.push_back(0);  // the count of pairs that are not in the search
  bins = copies.data();
  auto ScanFour = [&](const float2 q, int b, int e) {
    const __m128 px = _mm_set1_ps(q.x), py = _mm_set1_ps(q.y);
    const __m128 cx = _mm_set1_ps(c.x), cy = _mm_set1_ps(c.y);
    const __m128 reach4 = _mm_set1_ps(reach), inv4 = _mm_set1_ps(inverse), half = _mm_set1_ps(0.5f);
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 signMask = _mm_castsi128_ps(_mm_set1_epi32(int(0x80000000u)));
    const __m128 low = _mm_set1_ps(nearEdge), high = _mm_set1_ps(1 - nearEdge);
    const __m128 off4 = _mm_set1_ps(float(offset)), side4 = _mm_set1_ps(float(side));
    const __m128 lane = _mm_set_ps(3.0f * float(binCount), 2.0f * float(binCount), float(binCount), 0.0f);
    const __m128 trash4 = _mm_set1_ps(float(trash));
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
      const __m128 ok = _mm_and_ps(_mm_cmple_ps(aX, reach4), _mm_cmple_ps(aY, reach4));
      const int okBits = _mm_movemask_ps(ok);
      if (okBits == 0) continue;
      {  // the bins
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
    }
    return k;
  };
#endif
  for (int t = begin; t < end; t += s.stride) {
    const float2 p = s.targets[t];
    s.grid->VisitRows(p.x - c.x, p.y - c.y, [&](int b, int e) {
      int k = b;
#if defined(__SSE2__)
      k = ScanFour(p, b, e);
#endif
      for (; k < e; ++k) {
        const float dx = p.x - ref[k].x, dy = p.y - ref[k].y;
        if (!(std::abs(dx - c.x) <= reach && std::abs(dy - c.y) <= reach)) continue;
        const long bx = BinOf(dx - c.x, edges, inverse) + offset;
        const long by = BinOf(dy - c.y, edges, inverse) + offset;
        if (bx >= 0 && by >= 0 && bx < side && by < side) ++bins[(k & 3) * binCount + size_t(by) * side + bx];
      }
    });
  }
  binsOut.assign(binCount, 0);
  for (int q = 0; q < 4; ++q)
    for (size_t b = 0; b < binCount; ++b) binsOut[b] += copies[q * binCount + b];
}

// The best shift of the coarse grid from the bins of a search's displacements; raises
// std::invalid_argument naming `what` when no displacement is within the window.
std::pair<double, double> CoarseBest(const Search& s, const std::vector<int>& bins, const char* what) {
  const int g = s.G(), r = Search::kR, side = s.Side();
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
  if (best <= 0) throw NoCoincidence(what);
  return {s.centre.x + bestX * s.Step(), s.centre.y + bestY * s.Step()};
}


// The bins of a search's pairs, scanned in parallel over chunks of targets and summed in order.
std::vector<int> Bins(const Search& s) {
  std::vector<std::vector<int>> parts(size_t(s.Chunks()));
  detail::HostParallelFor(s.Chunks(), [&](int c) { ScanChunk(s, c, parts[size_t(c)]); });
  std::vector<int> bins(size_t(s.Side()) * s.Side(), 0);
  for (const std::vector<int>& q : parts)
    for (size_t b = 0; b < bins.size(); ++b) bins[b] += q[b];
  return bins;
}

// A field's stencil over a set of targets, in parallel over chunks and summed in chunk order, from
// the samples of the field around the targets, taken again where they do not cover it.
void FieldStencil(const CoincidenceField& field, const std::vector<float2>& targets, FieldSamples& samples,
                  double sx, double sy, double step, double out[9]) {
  const int n = int(targets.size()), chunks = (n + kChunk - 1) / kChunk;
  const double pitch = field.Pitch();
  if (!samples.Cover(sx, sy, step, pitch)) {
    samples.sx = sx, samples.sy = sy;
    samples.blocks.resize(size_t(n) * 16), samples.fx.resize(size_t(n)), samples.fy.resize(size_t(n));
    detail::HostParallelFor(chunks, [&](int c) {
      field.Sample(targets.data(), c * kChunk, std::min(n, (c + 1) * kChunk), sx, sy, samples);
    });
  }
  std::vector<double> parts(size_t(chunks) * 9);
  detail::HostParallelFor(chunks, [&](int c) {
    samples.Stencil(c * kChunk, std::min(n, (c + 1) * kChunk), pitch, sx, sy, step, &parts[size_t(c) * 9]);
  });
  for (int k = 0; k < 9; ++k) {
    out[k] = 0;
    for (int c = 0; c < chunks; ++c) out[k] += parts[size_t(c) * 9 + k];
  }
}

// The field over every stride-th target at the lattice of shifts centre + k * pitch, |k| <= g per
// axis.
std::vector<double> FieldLattice(const CoincidenceField& field, const std::vector<float2>& targets, float2 centre,
                                 int g, int stride) {
  const int n = int(targets.size()), chunks = (n + kChunk - 1) / kChunk;
  const size_t side = size_t(2 * g + 1);
  std::vector<double> parts(size_t(chunks) * side * side, 0.0);
  detail::HostParallelFor(chunks, [&](int c) {
    field.Lattice(targets.data(), c * kChunk, std::min(n, (c + 1) * kChunk), stride, centre.x, centre.y,
                  g, &parts[size_t(c) * side * side]);
  });
  std::vector<double> values(side * side, 0.0);
  for (int c = 0; c < chunks; ++c)
    for (size_t k = 0; k < values.size(); ++k) values[k] += parts[size_t(c) * side * side + k];
  return values;
}

}  // namespace

float2 ClimbCoincidences(const CoincidenceStencil& stencil, double sx, double sy, double step) {
  for (int it = 0; it < 200; ++it) {
    double f[9];
    stencil(sx, sy, step, f);
    auto at = [&](int i, int j) { return f[(j + 1) * 3 + i + 1]; };
    // The least-squares quadratic through the 3 x 3 values (offsets in steps).
    double b = 0, c = 0, e = 0, mx[3] = {0, 0, 0}, my[3] = {0, 0, 0};
    for (int j = -1; j <= 1; ++j)
      for (int i = -1; i <= 1; ++i) {
        b += i * at(i, j) / 6, c += j * at(i, j) / 6, e += i * j * at(i, j) / 4;
        mx[i + 1] += at(i, j) / 3, my[j + 1] += at(i, j) / 3;
      }
    const double d = (mx[0] + mx[2]) / 2 - mx[1], g = (my[0] + my[2]) / 2 - my[1];  // halves of the curvatures
    // Its maximum when it has one; otherwise towards the best of the nine.
    double x, y;
    const double det = 4 * d * g - e * e;
    if (d < 0 && g < 0 && det > 0) {
      x = (-2 * g * b + e * c) / det;
      y = (-2 * d * c + e * b) / det;
    } else {
      int best = 4;
      for (int k = 0; k < 9; ++k)
        if (f[k] > f[best]) best = k;
      x = best % 3 - 1, y = best / 3 - 1;
    }
    x = std::clamp(x, -1.0, 1.0), y = std::clamp(y, -1.0, 1.0);
    sx += x * step, sy += y * step;
    // (A move this small lands at the fitted maximum of values taken around it already.)
    if (std::abs(x) < 0.1 && std::abs(y) < 0.1) break;
  }
  return {float(sx), float(sy)};
}

std::pair<double, double> CoarseIntersection(const std::vector<float2>& v, float2 centre, double window,
                                             double radius, const char* what) {
  Search s;
  s.centre = centre, s.window = window, s.radius = radius;
  const int offset = s.G() + Search::kR, side = s.Side();
  std::vector<int> bins(size_t(side) * side, 0);
  for (const float2& d : v) {
    const long bx = RoundHalfAway((d.x - centre.x) / s.Step()) + offset;
    const long by = RoundHalfAway((d.y - centre.y) / s.Step()) + offset;
    if (bx >= 0 && by >= 0 && bx < side && by < side) ++bins[size_t(by) * side + bx];
  }
  return CoarseBest(s, bins, what);
}

std::pair<int, int> BestLatticeShift(const std::vector<double>& values, int g, const char* what) {
  const int side = 2 * g + 1;
  double best = -INFINITY;
  int bestX = 0, bestY = 0;
  for (int ky = -g; ky <= g; ++ky)
    for (int kx = -g; kx <= g; ++kx) {
      const double v = values[size_t(ky + g) * side + kx + g];
      // Ties go to the shift nearest the centre.
      if (v > best || (v == best && kx * kx + ky * ky < bestX * bestX + bestY * bestY)) best = v, bestX = kx, bestY = ky;
    }
  // (Weights below this are the rounding of a field from which a segment's own points were taken.)
  if (!(best > 1e-3)) throw NoCoincidence(what);
  return {bestX, bestY};
}

SegmentDrift IntersectionDrift(const DriftPoints& p, const std::vector<DriftSegment>& segments,
                               const IntersectionOptions& o) {
  RequirePositiveFinite(o.radius, "radius");
  RequirePositiveFinite(o.searchWindow, "searchWindow");
  RequirePositiveFinite(o.pitch, "pitch");
  if (o.pitch < 0.25 || o.pitch > 1)
    throw std::invalid_argument(SPrintf("intersection drift: pitch %g radii is outside [0.25, 1]", o.pitch));
  RequireAtLeast(o.coarseStride, 1, "coarseStride");
  if (o.rounds != 1 && o.rounds != 2) throw std::invalid_argument("intersection drift has one or two rounds");
  const int n = int(segments.size());
  if (n < 2) throw std::invalid_argument("intersection drift needs at least two segments");
  // Each segment's localizations, contiguous and in the order of squares of twice the radius
  // row by row: the targets scanned one after the other then meet much the same reference points
  // (and the same tiles of a field).
  std::vector<std::vector<float2>> targets(n);
  std::vector<std::vector<int>> order(n);
  detail::HostParallelFor(n, [&](int s) {
    const std::vector<int>& members = segments[s].members;
    float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (int i : members) {
      x0 = std::min(x0, p.x[i]), y0 = std::min(y0, p.y[i]);
      x1 = std::max(x1, p.x[i]), y1 = std::max(y1, p.y[i]);
    }
    // (Squares of twice the radius, or more when the field would need more than 2^24 of them
    // along an axis.)
    const double side = std::max({2 * o.radius, (double(x1) - x0) / (1 << 24), (double(y1) - y0) / (1 << 24)});
    const size_t m = members.size();
    std::vector<int> cx(m), cy(m);
    int columns = 1, rows = 1;
    for (size_t k = 0; k < m; ++k) {
      const int i = members[k];
      cx[k] = int((p.x[i] - x0) / side), cy[k] = int((p.y[i] - y0) / side);
      columns = std::max(columns, cx[k] + 1), rows = std::max(rows, cy[k] + 1);
    }
    // Rows of squares, each row by column: two stable counting sorts, by column then by row.
    std::vector<int> byColumn(m), at(size_t(std::max(columns, rows)) + 1);
    std::fill(at.begin(), at.end(), 0);
    for (size_t k = 0; k < m; ++k) ++at[size_t(cx[k]) + 1];
    for (int c = 0; c < columns; ++c) at[size_t(c) + 1] += at[size_t(c)];
    for (size_t k = 0; k < m; ++k) byColumn[size_t(at[size_t(cx[k])]++)] = int(k);
    std::fill(at.begin(), at.end(), 0);
    for (size_t k = 0; k < m; ++k) ++at[size_t(cy[k]) + 1];
    for (int r = 0; r < rows; ++r) at[size_t(r) + 1] += at[size_t(r)];
    order[s].resize(m);
    for (int k : byColumn) order[s][size_t(at[size_t(cy[size_t(k)])]++)] = members[size_t(k)];
    targets[s].resize(m);
    for (size_t k = 0; k < m; ++k) targets[s][k] = {p.x[order[s][k]], p.y[order[s][k]]};
  });
  const double pitch = o.pitch * o.radius, step = pitch / 4;
  // Round one: against the first segment. The coarse searches run one after the other, each window
  // centred on the previous segment's coarse shift (drift moves little from one segment to the
  // next, and the coarse shift, on its grid of a quarter radius, is near the climbed one); then
  // every segment's climb from its coarse shift, all at once, following the first segment's field.
  const double reach1 = o.searchWindow + o.radius;
  const PointGrid firstGrid(targets[0], reach1);
  SegmentDrift drift{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
  std::vector<std::pair<double, double>> starts(n, {0.0, 0.0});
  // The first segment's field (for the climbs) made while the coarse searches, which need its
  // grid only, run.
  std::optional<CoincidenceField> first;
  detail::HostParallelFor(2, [&](int task) {
    if (task == 0) {
      first.emplace(std::vector<const std::vector<float2>*>{&targets[0]}, pitch, o.radius);
      first->Add(targets[0], 1);
      return;
    }
    float2 previous{0, 0};
    for (int s = 1; s < n; ++s) {
      Search search;
      search.targets = targets[s].data(), search.count = int(targets[s].size());
      search.grid = &firstGrid;
      search.centre = previous, search.window = o.searchWindow, search.radius = o.radius;
      search.reach = reach1, search.stride = o.coarseStride;
      const std::string what = "segment " + std::to_string(s);
      starts[s] = CoarseBest(search, Bins(search), what.c_str());
      previous = {float(starts[s].first), float(starts[s].second)};
    }
  });
  detail::HostParallelFor(n - 1, [&](int k) {
    const int s = k + 1;
    // (Isolated: a thread waiting inside starts no other segment, whose samples would be held too.)
    detail::Isolated([&] {
      FieldSamples samples;
      const float2 shift = ClimbCoincidences(
          [&](double x, double y, double h, double out[9]) { FieldStencil(*first, targets[s], samples, x, y, h, out); },
          starts[s].first, starts[s].second, step);
      drift.dx[s] = shift.x, drift.dy[s] = shift.y;
    });
  });

  if (o.rounds == 1) return drift;

  // Round two: against the whole table but the segment itself, corrected by round one: the
  // field of the whole corrected table, less the segment's own points.
  std::vector<float> frameDrift(size_t(p.numFrames) * 2);
  WriteFrameDrift(segments, drift, p.numFrames, 2, frameDrift.data());
  std::vector<float2> corrected(p.count);
  detail::HostParallelFor((p.count + kChunk - 1) / kChunk, [&](int c) {
    for (int i = c * kChunk; i < std::min(p.count, (c + 1) * kChunk); ++i)
      corrected[i] = {p.x[i] - frameDrift[2 * size_t(p.frame[i])], p.y[i] - frameDrift[2 * size_t(p.frame[i]) + 1]};
  });
  // The whole corrected table's lattice, made while each segment's own points and centre are
  // taken (task n).
  std::optional<CoincidenceField> wholeField;
  std::vector<std::vector<float2>> own(n);
  std::vector<float2> centres(n);
  detail::HostParallelFor(n + 1, [&](int s) {
    if (s == n) {
      wholeField.emplace(std::vector<const std::vector<float2>*>{&corrected}, pitch, o.radius);
      return;
    }
    // The shift round one predicts against the corrected table: its mean drift over the segment.
    double sx = 0, sy = 0;
    own[s].reserve(order[s].size());
    for (int i : order[s]) {
      sx += frameDrift[2 * size_t(p.frame[i])], sy += frameDrift[2 * size_t(p.frame[i]) + 1];
      own[s].push_back(corrected[i]);
    }
    const double m = double(order[s].size());
    centres[s] = {float(sx / m), float(sy / m)};
  });
  CoincidenceField& whole = *wholeField;
  // Each segment's own field, kept, their sum the whole table's; or the whole table's field made
  // at once and each segment's own field made when it is searched.
  const bool keepOwn = double(n) * double(whole.Bytes()) <= o.ownFieldBytes;
  std::vector<std::optional<CoincidenceField>> fields(n);
  if (keepOwn) {
    detail::HostParallelFor(n, [&](int s) {
      fields[s].emplace(whole);
      fields[s]->Add(own[s], 1);
    });
    for (int s = 0; s < n; ++s) whole.AddField(*fields[s], 1);
  } else {
    whole.Add(corrected, 1);
  }
  const int g = int(std::ceil(o.radius / pitch - 1e-9));
  SegmentDrift refined{std::vector<double>(n), std::vector<double>(n)};
  detail::HostParallelFor(n, [&](int s) {
    // (Isolated: a thread waiting inside starts no other segment, whose field would be held too.)
    detail::Isolated([&] {
      if (!keepOwn) {
        fields[s].emplace(whole);
        fields[s]->Add(own[s], -1);
      } else {
        fields[s]->SubtractFrom(whole);
      }
      CoincidenceField& others = *fields[s];
      const std::string what = "segment " + std::to_string(s) + " (second round)";
      const auto [kx, ky] = BestLatticeShift(FieldLattice(others, targets[s], centres[s], g, o.coarseStride), g, what.c_str());
      FieldSamples samples;
      const float2 shift = ClimbCoincidences(
          [&](double x, double y, double h, double out[9]) { FieldStencil(others, targets[s], samples, x, y, h, out); },
          centres[s].x + kx * pitch, centres[s].y + ky * pitch, step);
      refined.dx[s] = shift.x, refined.dy[s] = shift.y;
      fields[s].reset();
    });
  });
  return refined;
}

}  // namespace pinpoint
