// Intersection drift against the same estimate computed the direct way: the coincidence field of a
// reference evaluated from its definition (every reference point's kernel at the lattice's nodes,
// bilinear between them), and both rounds from listed displacements and pairs.

#include "analysis/CoincidenceField.h"
#include "analysis/DriftSegments.h"
#include "analysis/IntersectionDrift.h"
#include "analysis/SegmentDrift.h"
#include "DriftSimulation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace pinpoint {
namespace {

struct WeightedSet {
  std::vector<float2> points;
  float weight;
};

// The field of the weighted sets at q from its definition, on the lattice of (origin, pitch).
double DirectField(const std::vector<WeightedSet>& sets, double ox, double oy, double pitch, double radius,
                   double qx, double qy) {
  const double u = (qx - ox) / pitch, v = (qy - oy) / pitch;
  const double ix = std::floor(u), iy = std::floor(v), fx = u - ix, fy = v - iy;
  double value = 0;
  for (int cy = 0; cy < 2; ++cy)
    for (int cx = 0; cx < 2; ++cx) {
      const double w = (cx ? fx : 1 - fx) * (cy ? fy : 1 - fy);
      const double nx = ox + (ix + cx) * pitch, ny = oy + (iy + cy) * pitch;
      for (const WeightedSet& set : sets)
        for (const float2& r : set.points) {
          const double d2 = (nx - r.x) * (nx - r.x) + (ny - r.y) * (ny - r.y);
          if (d2 < radius * radius) value += w * set.weight * (1 - d2 / (radius * radius));
        }
    }
  return value;
}

std::vector<float2> Cluster(std::mt19937& rng, int count, float2 centre, float spread) {
  std::normal_distribution<float> noise(0, spread);
  std::vector<float2> p;
  for (int k = 0; k < count; ++k) p.push_back({centre.x + noise(rng), centre.y + noise(rng)});
  return p;
}

struct FieldCase {
  const char* name;
  double pitch, radius;
  float spread;  // of the points around a few centres: wide enough to span many tiles
};

// The field and its sums at arbitrary positions equal their definition, for a field built from
// two sets (one subtracted), for a copy that subtracts itself from a total, and at positions far
// outside every tile.
TEST(CoincidenceField, EqualsItsDefinitionAtAnyPositionAndInItsSums) {
  const FieldCase cases[] = {{"half-radius pitch", 0.1, 0.2, 0.3f},
                             {"quarter-radius pitch", 0.05, 0.2, 0.2f},
                             {"pitch of a radius, negative coordinates", 0.5, 0.5, 2.0f}};
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(5);
    const float base = c.radius == 0.5 ? -40.0f : 3.0f;
    std::vector<float2> a, b;
    for (int k = 0; k < 4; ++k) {
      const float2 centre{base + 1.7f * k, base + 0.9f * k * k};
      const std::vector<float2> ca = Cluster(rng, 40, centre, c.spread), cb = Cluster(rng, 15, centre, c.spread);
      a.insert(a.end(), ca.begin(), ca.end());
      b.insert(b.end(), cb.begin(), cb.end());
    }
    CoincidenceField field({&a, &b}, c.pitch, c.radius);
    field.Add(a, 1);
    CoincidenceField partial = field;  // a's weights
    field.Add(b, -0.5f);
    CoincidenceField total({&a, &b}, c.pitch, c.radius);
    EXPECT_THROW(partial.SubtractFrom(total), std::invalid_argument);  // another lattice
    CoincidenceField bOnly = field;  // a - b / 2 ...
    bOnly.SubtractFrom(partial);     // ... taken from a: b / 2
    double xmin = 1e9, ymin = 1e9;
    for (const auto* set : {&a, &b})
      for (const float2& p : *set) xmin = std::min(xmin, double(p.x)), ymin = std::min(ymin, double(p.y));
    const double ox = xmin - (c.radius + 3 * c.pitch), oy = ymin - (c.radius + 3 * c.pitch);
    EXPECT_DOUBLE_EQ(field.OriginX(), ox);
    EXPECT_DOUBLE_EQ(field.OriginY(), oy);
    const std::vector<WeightedSet> both{{a, 1}, {b, -0.5f}}, half{{b, 0.5f}};

    std::vector<float2> probes = Cluster(rng, 200, {base + 2.5f, base + 2.0f}, 2.5f);
    probes.push_back({base - 1000, base + 5000});  // beyond every tile
    probes.push_back({float(ox), float(oy)});      // the first node
    for (const float2& q : probes) {
      ASSERT_NEAR(field.Value(q.x, q.y), DirectField(both, ox, oy, c.pitch, c.radius, q.x, q.y), 2e-5)
          << q.x << ", " << q.y;
      ASSERT_NEAR(bOnly.Value(q.x, q.y), DirectField(half, ox, oy, c.pitch, c.radius, q.x, q.y), 2e-5)
          << q.x << ", " << q.y;
    }

    // The stencil from samples and the lattice: sums of the field at target - shift.
    const std::vector<float2> targets = Cluster(rng, 120, {base + 2.6f, base + 2.2f}, 2.0f);
    const double step = c.pitch / 4;
    FieldSamples samples;
    samples.sx = 0.013, samples.sy = -0.021;
    samples.blocks.resize(targets.size() * 16), samples.fx.resize(targets.size()), samples.fy.resize(targets.size());
    field.Sample(targets.data(), 0, 50, samples.sx, samples.sy, samples);  // in two parts
    field.Sample(targets.data(), 50, int(targets.size()), samples.sx, samples.sy, samples);
    // At the samples' shift, and as far from it as they reach.
    for (const std::array<double, 2>& d : {std::array<double, 2>{0, 0}, {0.74 * c.pitch, -0.7 * c.pitch}, {-0.3 * c.pitch, 0.6 * c.pitch}}) {
      const double sx = samples.sx + d[0], sy = samples.sy + d[1];
      ASSERT_TRUE(samples.Cover(sx, sy, step, c.pitch));
      double stencil[9];
      samples.Stencil(0, int(targets.size()), c.pitch, sx, sy, step, stencil);
      for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) {
          double direct = 0;
          for (const float2& t : targets) direct += field.Value(t.x - (sx + i * step), t.y - (sy + j * step));
          EXPECT_NEAR(stencil[(j + 1) * 3 + i + 1], direct, 1e-4) << "stencil " << i << ", " << j << " at " << d[0] << ", " << d[1];
        }
    }
    EXPECT_FALSE(samples.Cover(samples.sx + 0.8 * c.pitch, samples.sy, step, c.pitch));
    EXPECT_FALSE(samples.Cover(samples.sx, samples.sy - 0.8 * c.pitch, step, c.pitch));
    const double sx = samples.sx, sy = samples.sy;
    // Lattices of a block within two tiles per axis and of one wider than a tile.
    for (const int g : {2, 4})
      for (int stride : {1, 3}) {
        const int side = 2 * g + 1;
        std::vector<double> lattice(size_t(side) * side, 0.0);
        field.Lattice(targets.data(), 0, int(targets.size()), stride, sx, sy, g, lattice.data());
        for (int ky = -g; ky <= g; ++ky)
          for (int kx = -g; kx <= g; ++kx) {
            double direct = 0;
            for (size_t t = 0; t < targets.size(); t += stride)
              direct += field.Value(targets[t].x - (sx + kx * c.pitch), targets[t].y - (sy + ky * c.pitch));
            EXPECT_NEAR(lattice[(ky + g) * side + kx + g], direct, 1e-4)
                << "lattice " << kx << ", " << ky << " of " << g << ", stride " << stride;
          }
      }
  }
  {
    // Two clusters so far apart that the tiles are indexed by a hash, not a dense grid.
    SCOPED_TRACE("clusters 200 000 radii apart");
    std::mt19937 rng(9);
    std::vector<float2> a = Cluster(rng, 30, {10, 10}, 0.3f), far = Cluster(rng, 30, {40010, 20010}, 0.3f);
    a.insert(a.end(), far.begin(), far.end());
    CoincidenceField field({&a}, 0.1, 0.2);
    field.Add(a, 1);
    const std::vector<WeightedSet> sets{{a, 1}};
    for (const float2& centre : {float2{10, 10}, float2{40010, 20010}})
      for (const float2& q : Cluster(rng, 50, centre, 0.4f))
        ASSERT_NEAR(field.Value(q.x, q.y), DirectField(sets, field.OriginX(), field.OriginY(), 0.1, 0.2, q.x, q.y), 2e-4)
            << q.x << ", " << q.y;
  }
  std::vector<float2> one{{0, 0}};
  EXPECT_THROW(CoincidenceField({&one}, 0.04, 0.2), std::invalid_argument);  // pitch below radius / 4
  EXPECT_THROW(CoincidenceField({&one}, 0.1, NAN), std::invalid_argument);
}

// The climb: at the maximum of a quadratic in one step from anywhere within a step or two; near
// the peak of a skewed bump (not quadratic) it stops where the fit through values around it peaks;
// on a flat function it stays.
TEST(ClimbCoincidences, FindsTheMaximumOfTheFittedQuadratic) {
  struct Case {
    const char* name;
    double (*f)(double, double);
    double startX, startY, peakX, peakY, tolerance;
  };
  const Case cases[] = {
      {"quadratic", [](double x, double y) { return 5 - 3 * (x - 0.31) * (x - 0.31) - 2 * (y + 0.12) * (y + 0.12) + (x - 0.31) * (y + 0.12); },
       0.2, -0.05, 0.31, -0.12, 1e-6},
      {"gaussian bump", [](double x, double y) { return 100 * std::exp(-((x - 0.07) * (x - 0.07) + (y - 0.04) * (y - 0.04)) / 0.02); },
       0.0, 0.0, 0.07, 0.04, 2e-3},
      {"flat", [](double, double) { return 0.0; }, 0.5, 0.25, 0.5, 0.25, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const float2 at = ClimbCoincidences(
        [&](double x, double y, double h, double* out) {
          ++calls;
          for (int j = -1; j <= 1; ++j)
            for (int i = -1; i <= 1; ++i) out[(j + 1) * 3 + i + 1] = c.f(x + i * h, y + j * h);
        },
        c.startX, c.startY, 0.05);
    EXPECT_NEAR(at.x, c.peakX, c.tolerance + 1e-7);
    EXPECT_NEAR(at.y, c.peakY, c.tolerance + 1e-7);
    EXPECT_LE(calls, 20);
  }
}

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

using PairList = std::vector<std::pair<int, int>>;

// The (target, reference point) pairs whose displacement lies within `reach` per axis of `centre`.
PairList ListPairs(const std::vector<float2>& targets, const std::vector<int>& which,
                   const std::vector<float2>& reference, const std::vector<int>& candidates, float2 centre,
                   double reach) {
  PairList pairs;
  for (int t : which)
    for (int r : candidates)
      if (std::abs(targets[t].x - reference[r].x - centre.x) <= reach &&
          std::abs(targets[t].y - reference[r].y - centre.y) <= reach)
        pairs.push_back({t, r});
  return pairs;
}

// The coincidences of targets shifted by s with the reference points, from the listed pairs (all
// those that can reach): each pair's kernel at the four nodes around target - s of the lattice of
// (origin, pitch).
double DirectCoincidences(const std::vector<float2>& targets, const std::vector<float2>& reference,
                          const PairList& pairs, double ox, double oy, double sx, double sy, double pitch,
                          double radius) {
  double sum = 0;
  for (const auto& [t, r] : pairs) {
    const double qx = targets[t].x - sx, qy = targets[t].y - sy;
    const double u = (qx - ox) / pitch, v = (qy - oy) / pitch;
    const double ix = std::floor(u), iy = std::floor(v), fx = u - ix, fy = v - iy;
    for (int cy = 0; cy < 2; ++cy)
      for (int cx = 0; cx < 2; ++cx) {
        const double nx = ox + (ix + cx) * pitch - reference[r].x, ny = oy + (iy + cy) * pitch - reference[r].y;
        const double d2 = nx * nx + ny * ny;
        if (d2 < radius * radius) sum += (cx ? fx : 1 - fx) * (cy ? fy : 1 - fy) * (1 - d2 / (radius * radius));
      }
  }
  return sum;
}

// The lattice origin of a set of points: their smallest coordinates less radius + 3 pitch.
std::pair<double, double> LatticeOrigin(const std::vector<float2>& points, const std::vector<int>& which,
                                        double pitch, double radius) {
  double ox = 1e30, oy = 1e30;
  for (int r : which) ox = std::min(ox, double(points[r].x)), oy = std::min(oy, double(points[r].y));
  return {ox - (radius + 3 * pitch), oy - (radius + 3 * pitch)};
}

// Both rounds from the listed pairs.
SegmentDrift DirectDrift(const DriftPoints& p, const std::vector<DriftSegment>& segments,
                         const IntersectionOptions& o) {
  const int n = int(segments.size());
  const double pitch = o.pitch * o.radius, step = pitch / 4;
  std::vector<float2> raw(p.count);
  for (int i = 0; i < p.count; ++i) raw[i] = {p.x[i], p.y[i]};
  SegmentDrift one{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
  float2 previous{0, 0};
  const auto [ox1, oy1] = LatticeOrigin(raw, segments[0].members, pitch, o.radius);
  for (int s = 1; s < n; ++s) {
    const auto d = AllDisplacements(raw, segments[s].members, raw, segments[0].members, previous,
                                    o.searchWindow + o.radius);
    const auto [cx, cy] = CoarseIntersection(d, previous, o.searchWindow, o.radius, "direct");
    // (The next segment's window is centred on this coarse shift.)
    previous = {float(cx), float(cy)};
    // (The climb stays within a radius of the coarse shift here.)
    const PairList pairs = ListPairs(raw, segments[s].members, raw, segments[0].members,
                                     {float(cx), float(cy)}, 2 * o.radius + 2 * pitch);
    const float2 shift = ClimbCoincidences(
        [&](double x, double y, double h, double* out) {
          for (int j = -1; j <= 1; ++j)
            for (int i = -1; i <= 1; ++i)
              out[(j + 1) * 3 + i + 1] = DirectCoincidences(raw, raw, pairs, ox1, oy1, x + i * h, y + j * h, pitch, o.radius);
        },
        cx, cy, step);
    one.dx[s] = shift.x, one.dy[s] = shift.y;
  }
  if (o.rounds == 1) return one;
  std::vector<float> frameDrift(size_t(p.numFrames) * 2);
  WriteFrameDrift(segments, one, p.numFrames, 2, frameDrift.data());
  std::vector<float2> corrected(p.count);
  for (int i = 0; i < p.count; ++i)
    corrected[i] = {raw[i].x - frameDrift[2 * size_t(p.frame[i])], raw[i].y - frameDrift[2 * size_t(p.frame[i]) + 1]};
  std::vector<int> everyone(p.count);
  for (int i = 0; i < p.count; ++i) everyone[i] = i;
  const auto [ox2, oy2] = LatticeOrigin(corrected, everyone, pitch, o.radius);
  const int g = int(std::ceil(o.radius / pitch - 1e-9));
  SegmentDrift two{std::vector<double>(n), std::vector<double>(n)};
  for (int s = 0; s < n; ++s) {
    double sx = 0, sy = 0;
    for (int i : segments[s].members)
      sx += frameDrift[2 * size_t(p.frame[i])], sy += frameDrift[2 * size_t(p.frame[i]) + 1];
    const double m = double(segments[s].members.size());
    const float2 centre{float(sx / m), float(sy / m)};
    std::vector<int> others;
    for (int r = 0; r < n; ++r)
      if (r != s) others.insert(others.end(), segments[r].members.begin(), segments[r].members.end());
    // (The lattice and the climb stay within two radii of the centre here.)
    const PairList pairs = ListPairs(raw, segments[s].members, corrected, others, centre, 3 * o.radius + 2 * pitch);
    auto coincidences = [&](double x, double y) {
      return DirectCoincidences(raw, corrected, pairs, ox2, oy2, x, y, pitch, o.radius);
    };
    std::vector<double> lattice;
    for (int ky = -g; ky <= g; ++ky)
      for (int kx = -g; kx <= g; ++kx) lattice.push_back(coincidences(centre.x + kx * pitch, centre.y + ky * pitch));
    const auto [kx, ky] = BestLatticeShift(lattice, g, "direct");
    const float2 shift = ClimbCoincidences(
        [&](double x, double y, double h, double* out) {
          for (int j = -1; j <= 1; ++j)
            for (int i = -1; i <= 1; ++i) out[(j + 1) * 3 + i + 1] = coincidences(x + i * h, y + j * h);
        },
        centre.x + kx * pitch, centre.y + ky * pitch, step);
    two.dx[s] = shift.x, two.dy[s] = shift.y;
  }
  return two;
}

// Both rounds for two pitches of the field, round two's fields made either way: the same shifts as
// from the listed pairs when the coarse searches take every localization, as the direct ones do.
// When they take every fourth, a coarse search may pick a neighbouring start: the climb then ends
// within its stopping move (a tenth of a step) of the direct one.
TEST(IntersectionDrift, EqualsTheShiftsFromTheListedPairs) {
  testing::DriftScenario scenario;
  scenario.sites = 150, scenario.frames = 1000, scenario.field = 12, scenario.seed = 11;
  const testing::DriftTable t = testing::SimulateDriftingTable(scenario);
  DriftPoints p;
  p.x = t.x.data(), p.y = t.y.data(), p.frame = t.frame.data();
  p.count = int(t.x.size()), p.numFrames = scenario.frames;
  const std::vector<DriftSegment> segments = CutIntoSegments(p, 125, 1);
  struct Case {
    int rounds;
    double pitch, ownFieldBytes;
    int stride;
  };
  for (const Case& c : {Case{1, 0.5, 1e9, 1}, Case{1, 0.3, 1e9, 1}, Case{2, 0.5, 1e9, 1}, Case{2, 0.3, 1e9, 1},
                        Case{2, 0.5, 0, 1}, Case{1, 0.5, 1e9, 4}, Case{2, 0.3, 1e9, 4}}) {
    SCOPED_TRACE("rounds " + std::to_string(c.rounds) + ", pitch " + std::to_string(c.pitch) +
                 ", own field bytes " + std::to_string(c.ownFieldBytes) + ", stride " + std::to_string(c.stride));
    IntersectionOptions o;
    o.radius = 0.2, o.searchWindow = 0.5, o.rounds = c.rounds, o.pitch = c.pitch, o.ownFieldBytes = c.ownFieldBytes;
    o.coarseStride = c.stride;
    const SegmentDrift fast = IntersectionDrift(p, segments, o);
    const SegmentDrift direct = DirectDrift(p, segments, o);
    // Equal but for the field's float weights and the order of the sums; or within the climb's
    // stopping move of a step of pitch / 4.
    const double tolerance = c.stride == 1 ? 1e-5 : 0.1 * c.pitch * o.radius / 4;
    for (size_t s = 0; s < segments.size(); ++s) {
      EXPECT_NEAR(fast.dx[s], direct.dx[s], tolerance) << "segment " << s;
      EXPECT_NEAR(fast.dy[s], direct.dy[s], tolerance) << "segment " << s;
    }
  }
}

// The same table in units a hundred times smaller (every length, the radius and the window
// scaled): the same shifts, scaled.
TEST(IntersectionDrift, ScalesWithTheUnitsOfLength) {
  testing::DriftScenario scenario;
  scenario.sites = 150, scenario.frames = 1000, scenario.field = 12, scenario.seed = 4;
  const testing::DriftTable t = testing::SimulateDriftingTable(scenario);
  std::vector<float> x100(t.x.size()), y100(t.y.size());
  for (size_t i = 0; i < t.x.size(); ++i) x100[i] = 100 * t.x[i], y100[i] = 100 * t.y[i];
  DriftPoints p, q;
  p.x = t.x.data(), p.y = t.y.data(), p.frame = t.frame.data();
  p.count = int(t.x.size()), p.numFrames = scenario.frames;
  q = p, q.x = x100.data(), q.y = y100.data();
  const std::vector<DriftSegment> segments = CutIntoSegments(p, 125, 1);
  IntersectionOptions o, o100;
  o.radius = 0.2, o.searchWindow = 0.5;
  o100.radius = 20, o100.searchWindow = 50;
  const SegmentDrift a = IntersectionDrift(p, segments, o), b = IntersectionDrift(q, segments, o100);
  for (size_t s = 0; s < segments.size(); ++s) {
    EXPECT_NEAR(b.dx[s], 100 * a.dx[s], 1e-3) << "segment " << s;
    EXPECT_NEAR(b.dy[s], 100 * a.dy[s], 1e-3) << "segment " << s;
  }
}

// A segment with nothing of the reference within reach is named.
TEST(IntersectionDrift, NamesASegmentThatCoincidesWithNothing) {
  // Two segments of points far apart (round one), and three where the middle one is alone.
  std::vector<float> x, y;
  std::vector<int> frame;
  std::mt19937 rng(2);
  std::normal_distribution<float> noise(0, 0.05f);
  for (int f = 0; f < 30; ++f)
    for (int k = 0; k < 20; ++k) {
      const float cx = f >= 10 && f < 20 ? 40.0f : 5.0f;
      x.push_back(cx + 0.7f * k + noise(rng)), y.push_back(5 + noise(rng)), frame.push_back(f);
    }
  DriftPoints p;
  p.x = x.data(), p.y = y.data(), p.frame = frame.data(), p.count = int(x.size()), p.numFrames = 30;
  const std::vector<DriftSegment> segments = CutIntoSegments(p, 10, 1);
  IntersectionOptions o;
  try {
    IntersectionDrift(p, segments, o);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("segment 1:"), std::string::npos) << e.what();
  }
  for (double pitch : {0.2, 1.5, double(NAN)}) {  // outside [0.25, 1] radii
    o.pitch = pitch;
    EXPECT_THROW(IntersectionDrift(p, segments, o), std::invalid_argument) << pitch;
  }
  o.pitch = 0.5, o.coarseStride = 0;
  EXPECT_THROW(IntersectionDrift(p, segments, o), std::invalid_argument);
}

}  // namespace
}  // namespace pinpoint
