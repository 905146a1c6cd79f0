// The drift exports refuse what they cannot use: a last error, the neutral return and nothing
// written; and a large iteration count costs no more than the rounds that change the estimate.

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// Checks the argument handling of the two nearest-neighbour drift exports on small tables whose
// drift is known by construction. Refused calls are given outputs filled with marker values, which
// must survive, and must leave a message that names the problem. Accepted calls run with the
// largest permitted iteration count and must still return the known shift. The last error outlives
// a call, so it is cleared before the calls whose message is examined.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Two frames of three localizations each, frame 1 shifted by (0.5, 0) against frame 0.
struct TwoFrames {
  // Points are x, y, z triples. Different sites are more than 4 apart even between the frames, so
  // with a search radius of 2 each point can match only its own shifted copy.
  std::vector<float> points = {1, 1, 0, 5, 5, 0, 9, 2, 0, 1.5f, 1, 0, 5.5f, 5, 0, 9.5f, 2, 0};
  std::vector<int> frames = {0, 0, 0, 1, 1, 1};
};

TEST(NearestNeighborDriftExport, RefusesRadiiAndIterationsItCannotUse) {
  const TwoFrames t;
  struct Case {
    const char* name;
    float radius;
    // The two frame numbers to compare; the call takes a list of such pairs and is given one.
    int pair[2];
    int iterations;
    const char* message;
  } cases[] = {
      {"NaN radius", kNaN, {0, 1}, 3, "searchRadius must be positive and finite, got nan"},
      {"negative radius", -2, {0, 1}, 3, "searchRadius must be positive and finite, got -2"},
      {"zero radius", 0, {0, 1}, 3, "searchRadius"},
      {"too many iterations", 2, {0, 1}, DRIFT_MAX_ITERATIONS + 1, "exceeds the limit of 1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLastError();
    // Marker values that are neither zero nor the true shift (0.5, 0), and are exact in float, so
    // the comparisons after the call can demand equality.
    float drift[2] = {0.25f, -0.25f};
    int matches = -7;
    NearestNeighborDriftEstimate(t.points.data(), t.frames.data(), 6, c.radius, c.pair, 1, drift,
                                 &matches, nullptr, nullptr, c.iterations);
    EXPECT_NE(std::string(GetLastErrorMessage()).find(c.message), std::string::npos)
        << GetLastErrorMessage();
    EXPECT_EQ(drift[0], 0.25f);
    EXPECT_EQ(drift[1], -0.25f);
    EXPECT_EQ(matches, -7);
  }
  // Clears the error left by the last refused case so that it does not carry over into a later
  // test.
  ClearLastError();
}

// The estimate stops changing after the first round here: the largest iteration count gives the
// result of a few rounds, at once.
TEST(NearestNeighborDriftExport, ManyIterationsGiveTheFixedPoint) {
  const TwoFrames t;
  ClearLastError();
  int pair[2] = {0, 1};
  float few[2] = {0, 0}, many[2] = {0, 0};
  int fewMatches = 0, manyMatches = 0;
  // All three matches differ by 0.5 in x (1.5 - 1, 5.5 - 5, 9.5 - 9) and 0 in y, so their mean is
  // (0.5, 0). Shifting by it leaves the same matches, and further rounds have nothing to change.
  NearestNeighborDriftEstimate(t.points.data(), t.frames.data(), 6, 2, pair, 1, few, &fewMatches,
                               nullptr, nullptr, 3);
  NearestNeighborDriftEstimate(t.points.data(), t.frames.data(), 6, 2, pair, 1, many,
                               &manyMatches, nullptr, nullptr, DRIFT_MAX_ITERATIONS);
  EXPECT_STREQ(GetLastErrorMessage(), "");
  EXPECT_NEAR(few[0], 0.5f, 1e-6f);
  EXPECT_EQ(few[0], many[0]);
  EXPECT_EQ(few[1], many[1]);
  EXPECT_EQ(fewMatches, 3);
  EXPECT_EQ(manyMatches, 3);
}

struct DriftTable {
  std::vector<float> xy;
  std::vector<int32_t> frames;
};

// 40 frames of a 3 x 3 grid of localizations.
DriftTable Grid() {
  DriftTable t;
  for (int f = 0; f < 40; ++f)
    for (int k = 0; k < 9; ++k) {
      // Sites are 4 apart, far more than the search radius of 1 used below. For example, k = 5 is
      // the site (8, 4), which has moved to x = 8.39 by frame 39.
      t.xy.push_back(float(4 * (k % 3)) + 0.01f * float(f));
      t.xy.push_back(float(4 * (k / 3)));
      t.frames.push_back(f);
    }
  return t;
}

TEST(DriftCorrectExport, RefusesTablesWithoutFinitePositionsAndUnboundedIterations) {
  const DriftTable grid = Grid();
  DriftTable allNaN = grid, secondSegmentNaN = grid;
  for (float& v : allNaN.xy) v = kNaN;
  // Only x becomes NaN, at index 2 * i of the interleaved pairs: one bad coordinate is enough to
  // make a position unusable. Frames 10 to 19 are the whole of segment 1 when segments have 10
  // frames.
  for (size_t i = 0; i < secondSegmentNaN.frames.size(); ++i)
    if (secondSegmentNaN.frames[i] >= 10 && secondSegmentNaN.frames[i] < 20)
      secondSegmentNaN.xy[2 * i] = kNaN;
  struct Case {
    const char* name;
    const DriftTable* table;
    int iterations;
    const char* message;
  } cases[] = {
      {"all positions NaN", &allNaN, 10, "segment 0 (frames 0 to 9) has no localization with a finite position"},
      {"one segment NaN", &secondSegmentNaN, 10, "segment 1 (frames 10 to 19) has no localization with a finite position"},
      {"iterations beyond the cap", &grid, 10000000, "iterations must be in [1, 1000], got 10000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLastError();
    // The fields are segment length, search radius, iterations and smoothing. Just the iterations
    // vary by case, and the case that exceeds the cap uses the unspoiled grid, so nothing else in
    // it can be refused.
    const DriftCorrectionSettings settings{10, 1.0f, c.iterations, 5};
    const int n = int(c.table->frames.size());
    // Two values for each localization and for each of the 40 frames, all set to -9 to reveal a
    // write. The call reports failure as -1 here, not as 0.
    std::vector<float> corrected(2 * size_t(n), -9), frameDrift(80, -9);
    EXPECT_EQ(Drift_Correct(c.table->xy.data(), c.table->frames.data(), n, &settings,
                            corrected.data(), frameDrift.data(), nullptr, nullptr),
              -1);
    EXPECT_NE(std::string(GetLastErrorMessage()).find(c.message), std::string::npos)
        << GetLastErrorMessage();
    for (float v : corrected) ASSERT_EQ(v, -9);
    for (float v : frameDrift) ASSERT_EQ(v, -9);
  }
  ClearLastError();
}

TEST(DriftCorrectExport, TheLargestIterationCountCorrects) {
  const DriftTable grid = Grid();
  ClearLastError();
  const DriftCorrectionSettings settings{10, 1.0f, DRIFT_MAX_ITERATIONS, 5};
  const int n = int(grid.frames.size());
  std::vector<float> corrected(2 * size_t(n)), frameDrift(80);
  // Success returns the segment count, 40 / 10 = 4.
  EXPECT_EQ(Drift_Correct(grid.xy.data(), grid.frames.data(), n, &settings, corrected.data(),
                          frameDrift.data(), nullptr, nullptr),
            4)
      << GetLastErrorMessage();
  // 0.01 pixels per frame along x: frame 39 drifted by 0.39.
  EXPECT_NEAR(frameDrift[2 * 39], 0.39f, 0.02f);
}

}  // namespace
