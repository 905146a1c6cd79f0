// Nearest-neighbour drift between frames: matching rules, iteration, frame lookup, bad input.

#include "analysis/NearestNeighborDrift.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace pinpoint {
namespace {

using Point = Vector<float, 3>;

// A localization table built frame by frame.
struct Table {
  std::vector<Point> points;
  std::vector<int> frames;
  void Add(int frame, std::vector<std::pair<float, float>> xy) {
    for (auto [x, y] : xy) {
      points.push_back(Point{{x, y, 123.0f}});
      frames.push_back(frame);
    }
  }
};

struct PairResult {
  float2 drift;
  int matches;
};

PairResult Estimate(const Table& t, int2 pair, float radius, int iterations,
                    float2 start = {0, 0}) {
  float2 drift = start;
  int matches = -7;
  NearestNeighborDriftEstimate(t.points.data(), t.frames.data(), int(t.points.size()), radius,
                               &pair, 1, &drift, &matches, iterations);
  return {drift, matches};
}

struct DriftCase {
  const char* name;
  Table table;
  int2 pair;
  float radius;
  int iterations;
  float2 start;
  float2 drift;
  int matches;  // -7: not written
};

std::vector<DriftCase> Cases() {
  std::vector<DriftCase> cases;
  Table two;
  two.Add(0, {{0, 0}, {10, 0}});
  two.Add(1, {{1, 0}, {11, 0}});
  cases.push_back({"two matches shift (1, 0)", two, {0, 1}, 2, 3, {0, 0}, {1, 0}, 2});
  cases.push_back({"no iterations: drift kept, count not written", two, {0, 1}, 2, 0, {0.5f, 0.25f},
                   {0.5f, 0.25f}, -7});
  cases.push_back({"negative iterations", two, {0, 1}, 2, -3, {0.5f, 0}, {0.5f, 0}, -7});
  cases.push_back({"frame beyond the last has no localizations", two, {0, 5}, 2, 2, {0.5f, 0},
                   {0.5f, 0}, 0});
  cases.push_back({"negative frame has no localizations", two, {-1, 1}, 2, 2, {0.5f, 0},
                   {0.5f, 0}, 0});

  Table edge;
  edge.Add(0, {{0, 0}});
  edge.Add(1, {{2, 0}});
  cases.push_back({"distance equal to the radius does not match", edge, {0, 1}, 2, 1, {0, 0},
                   {0, 0}, 0});
  cases.push_back({"just inside the radius matches", edge, {0, 1}, 2.001f, 1, {0, 0}, {2, 0}, 1});
  // Shifted by (-2.5, 0), A is 4.5 from B: no iteration matches, the shift stays, the count is 0.
  cases.push_back({"no match keeps the shift", edge, {0, 1}, 3, 2, {-2.5f, 0}, {-2.5f, 0}, 0});

  // A0 takes B0; B2 moves into B0's place, so A1 scans B2 before B1 and takes B2 of the two
  // equally distant candidates: displacements (0, 0) and (0, -1).
  Table swap;
  swap.Add(0, {{0, 0}, {10, 0}});
  swap.Add(1, {{0, 0}, {10, 1}, {10, -1}});
  cases.push_back({"swap removal decides a tie", swap, {0, 1}, 3, 1, {0, 0}, {0, -0.5f}, 2});

  // Frame 1 has no localizations; frames 0 and 2 are found around it.
  Table gap;
  gap.Add(0, {{0, 0}, {5, 5}});
  gap.Add(2, {{0.5f, -0.5f}, {5.5f, 4.5f}});
  cases.push_back({"frame without localizations", gap, {0, 1}, 2, 2, {0, 0}, {0, 0}, 0});
  cases.push_back({"frames around a gap", gap, {0, 2}, 2, 2, {0, 0}, {0.5f, -0.5f}, 2});
  cases.push_back({"shift from b to a", gap, {2, 0}, 2, 2, {0, 0}, {-0.5f, 0.5f}, 2});
  return cases;
}

TEST(NearestNeighborDrift, Cases) {
  for (const DriftCase& c : Cases()) {
    const PairResult r = Estimate(c.table, c.pair, c.radius, c.iterations, c.start);
    EXPECT_FLOAT_EQ(r.drift.x, c.drift.x) << c.name;
    EXPECT_FLOAT_EQ(r.drift.y, c.drift.y) << c.name;
    EXPECT_EQ(r.matches, c.matches) << c.name;
  }
}

// The nearest candidate wins, not the first one within the radius.
TEST(NearestNeighborDrift, TakesTheNearestCandidate) {
  Table t;
  t.Add(0, {{0, 0}});
  t.Add(1, {{1.5f, 0}, {0.5f, 0}, {1.0f, 0}});
  const PairResult r = Estimate(t, {0, 1}, 2, 1);
  EXPECT_FLOAT_EQ(r.drift.x, 0.5f);
  EXPECT_EQ(r.matches, 1);
}

// Many pairs at once (run in parallel) recover the drift of each frame of a simulated movie:
// the same 400 emitters in every frame, shifted by the frame's drift, with localization noise
// sigma = 0.02. The mean of 400 displacements has a standard error of
// sigma * sqrt(2 / 400) ~ 0.0014; 0.01 is seven of those.
TEST(NearestNeighborDrift, RecoversTheDriftOfEveryFrame) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> position(0, 200);
  std::normal_distribution<float> noise(0, 0.02f);
  std::vector<std::pair<float, float>> emitters(400);
  for (auto& e : emitters) e = {position(rng), position(rng)};
  const int frames = 40;
  Table t;
  std::vector<float2> truth(frames);
  for (int f = 0; f < frames; ++f) {
    truth[f] = {0.05f * f, -0.03f * f + 0.2f * std::sin(0.3f * f)};
    std::vector<std::pair<float, float>> xy;
    for (auto [x, y] : emitters)
      xy.push_back({x + truth[f].x + noise(rng), y + truth[f].y + noise(rng)});
    t.Add(f, xy);
  }
  std::vector<int2> pairs;
  for (int f = 1; f < frames; ++f) pairs.push_back({f - 1, f});
  std::vector<float2> drift(pairs.size(), {0, 0});
  std::vector<int> matches(pairs.size(), -1);
  NearestNeighborDriftEstimate(t.points.data(), t.frames.data(), int(t.points.size()), 1.0f,
                               pairs.data(), int(pairs.size()), drift.data(), matches.data(), 3);
  for (size_t k = 0; k < pairs.size(); ++k) {
    const int a = pairs[k].x, b = pairs[k].y;
    EXPECT_NEAR(drift[k].x, truth[b].x - truth[a].x, 0.01) << "pair " << k;
    EXPECT_NEAR(drift[k].y, truth[b].y - truth[a].y, 0.01) << "pair " << k;
    EXPECT_EQ(matches[k], 400) << "pair " << k;
  }
}

TEST(NearestNeighborDrift, NoPairsReadsNothing) {
  // All pointers null and a count of points that does not exist: nothing may be touched.
  EXPECT_NO_THROW(NearestNeighborDriftEstimate(nullptr, nullptr, 1000, 1, nullptr, 0, nullptr,
                                               nullptr, 3));
}

// Frame numbers that would silently drop localizations, negative counts and missing arrays are
// refused before anything is written.
TEST(NearestNeighborDrift, RefusesBadInputAndWritesNothing) {
  const std::vector<Point> points(4, Point{{1, 1, 0}});
  const std::vector<int> ascending = {0, 0, 1, 2}, descending = {0, 2, 1, 3},
                         negative = {-1, 0, 0, 1};
  int2 pair{0, 1};
  struct Bad {
    const char* name;
    const Point* points;
    const int* frames;
    int numPoints;
    int numPairs;
    bool nullDrift, nullCounts;
  };
  const Bad bad[] = {
      {"descending frames", points.data(), descending.data(), 4, 1, false, false},
      {"negative frame", points.data(), negative.data(), 4, 1, false, false},
      {"negative numPoints", points.data(), ascending.data(), -1, 1, false, false},
      {"negative numFramePairs", points.data(), ascending.data(), 4, -1, false, false},
      {"null points", nullptr, ascending.data(), 4, 1, false, false},
      {"null frames", points.data(), nullptr, 4, 1, false, false},
      {"null drift", points.data(), ascending.data(), 4, 1, true, false},
      {"null matchCounts", points.data(), ascending.data(), 4, 1, false, true},
  };
  for (const Bad& b : bad) {
    float2 drift{0.5f, 0.5f};
    int count = -7;
    EXPECT_THROW(NearestNeighborDriftEstimate(b.points, b.frames, b.numPoints, 5, &pair,
                                              b.numPairs, b.nullDrift ? nullptr : &drift,
                                              b.nullCounts ? nullptr : &count, 2),
                 std::invalid_argument)
        << b.name;
    EXPECT_TRUE(drift.x == 0.5f && drift.y == 0.5f && count == -7) << b.name;
  }
}

}  // namespace
}  // namespace pinpoint
