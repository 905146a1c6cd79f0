// Ground-truth evaluation: pairing rules (radius, frames, axial tolerance, optimal against greedy),
// the metrics of a hand-computed case, the optimal matching against brute force, and bad input.

#include "evaluation/Matching.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace pinpoint::evaluation {
namespace {

// Gives all three CRLB fields the same value, so a test that needs different precisions per axis
// has to spell out the record, as the hand-computed case does.
GroundTruthLocalization Loc(int frame, float x, float y, float z = 0, float crlb = 0.1f) {
  return {frame, x, y, z, crlb, crlb, crlb};
}
// The last member is fixed at 1000; no expectation in these tests depends on it.
GroundTruthSpot Truth(int frame, float x, float y, float z = 0) {
  return {frame, x, y, z, 1000};
}

// Everything one evaluation returns: the pair count, the report and the two partner lists.
// locMatch is indexed by localization and holds truth indices, truthMatch the reverse; -1 marks an
// entry without a partner.
struct Evaluated {
  int pairs;
  GroundTruthReport report;
  std::vector<int32_t> locMatch, truthMatch;
};

// Note the argument order: method comes before axialTolerance here, but after it in the settings
// struct. The default tolerance of 0 sets no axial limit: the hand-computed case relies on it to
// pair spots that are 0.2 apart in z.
Evaluated Evaluate(const std::vector<GroundTruthLocalization>& locs,
                   const std::vector<GroundTruthSpot>& truth, float radius,
                   int method = GROUND_TRUTH_MATCH_OPTIMAL, float axialTolerance = 0) {
  // The lists are sized from the inputs because the call gets bare pointers without a length for
  // them. The fill value -2 is neither an index nor the "no partner" value -1, so an entry that
  // was left unwritten fails the comparison.
  Evaluated e{0, {}, std::vector<int32_t>(locs.size(), -2), std::vector<int32_t>(truth.size(), -2)};
  const GroundTruthMatchSettings s{radius, axialTolerance, method};
  e.pairs = GroundTruth_Evaluate(locs.data(), int(locs.size()), truth.data(), int(truth.size()), &s,
                                 &e.report, e.locMatch.data(), e.truthMatch.data());
  return e;
}

struct PairingCase {
  // Becomes the suffix of the generated test's name, so it must be unique in the table and use
  // only letters, digits and underscores.
  const char* name;
  std::vector<GroundTruthLocalization> locs;
  std::vector<GroundTruthSpot> truth;
  float radius, axialTolerance;
  int method;
  std::vector<int32_t> locMatch;  // expected partner of each localization
};

class Pairing : public ::testing::TestWithParam<PairingCase> {};

TEST_P(Pairing, PartnersAreAsExpected) {
  const PairingCase& p = GetParam();
  const Evaluated e = Evaluate(p.locs, p.truth, p.radius, p.method, p.axialTolerance);
  EXPECT_EQ(e.locMatch, p.locMatch);
  // The pair count is derived from the expected partners, so a table row cannot contradict itself:
  // {1, -1} means one pair.
  const int pairs = int(std::count_if(p.locMatch.begin(), p.locMatch.end(), [](int m) { return m >= 0; }));
  EXPECT_EQ(e.pairs, pairs);
  for (size_t j = 0; j < p.truth.size(); ++j) {  // truthMatch is the inverse of locMatch
    // For competing_greedy, locMatch {1, -1} gives truth 0 no partner (-1) and truth 1 partner 0.
    // The search stops at the first hit, so a row must not name the same truth index twice.
    const auto it = std::find(p.locMatch.begin(), p.locMatch.end(), int32_t(j));
    EXPECT_EQ(e.truthMatch[j], it == p.locMatch.end() ? -1 : int32_t(it - p.locMatch.begin()));
  }
}

// Truth at x = 0 and x = 2; localizations at 1.2 (0.8 from the second, 1.2 from the first) and 3.0
// (1.0 from the second): greedy takes the closest pair and strands the other localization,
// optimal pairs both.
const std::vector<GroundTruthLocalization> kCompetingLocs = {Loc(0, 1.2f, 5), Loc(0, 3.0f, 5)};
// With radius 1.3 the optimal total is 1.2 + 1.0 = 2.2 over two pairs, while greedy stops at one
// pair of 0.8. The radius has to stay above 1.2, or the first truth spot is out of reach and both
// methods agree.
const std::vector<GroundTruthSpot> kCompetingTruth = {Truth(0, 0, 5), Truth(0, 2, 5)};

// Partner indices refer to the whole input arrays, not to positions within a frame: in other_frame
// the truth is not sorted by frame, and the localization in frame 2 still gets index 0. Likewise
// the NaN localization keeps its slot, so the one after it is still entry 1. radius_is_inclusive
// rests on the 3-4-5 triangle, which puts the distance at exactly 5; 4.01 in place of 4 gives
// about 5.008 and no pair. With a tolerance of 0.2, a z offset of 0.3 is refused and 0.1 accepted.
INSTANTIATE_TEST_SUITE_P(
    Rules, Pairing,
    ::testing::Values(
        PairingCase{"competing_optimal", kCompetingLocs, kCompetingTruth, 1.3f, 0,
                    GROUND_TRUTH_MATCH_OPTIMAL, {0, 1}},
        PairingCase{"competing_greedy", kCompetingLocs, kCompetingTruth, 1.3f, 0,
                    GROUND_TRUTH_MATCH_GREEDY, {1, -1}},
        // Equal counts either way: optimal takes the smaller total distance (0.3 + 0.3, not 0.7 + 0.7).
        PairingCase{"least_total_distance", {Loc(0, 0.3f, 0), Loc(0, 0.7f, 0)},
                    {Truth(0, 1, 0), Truth(0, 0, 0)}, 2, 0, GROUND_TRUTH_MATCH_OPTIMAL, {1, 0}},
        PairingCase{"radius_is_inclusive", {Loc(0, 3, 4), Loc(0, 10.5f, 0)},
                    {Truth(0, 0, 0), Truth(0, 10, 0)}, 5, 0, GROUND_TRUTH_MATCH_OPTIMAL, {0, 1}},
        PairingCase{"beyond_radius", {Loc(0, 3, 4.01f)}, {Truth(0, 0, 0)}, 5, 0,
                    GROUND_TRUTH_MATCH_GREEDY, {-1}},
        PairingCase{"other_frame", {Loc(1, 0, 0), Loc(2, 0, 0)}, {Truth(2, 0, 0), Truth(0, 0, 0)},
                    1, 0, GROUND_TRUTH_MATCH_OPTIMAL, {-1, 0}},
        PairingCase{"axial_tolerance", {Loc(0, 0, 0, 0.3f), Loc(0, 5, 0, 0.1f)},
                    {Truth(0, 0, 0, 0), Truth(0, 5, 0, 0)}, 1, 0.2f, GROUND_TRUTH_MATCH_OPTIMAL,
                    {-1, 1}},
        PairingCase{"nan_never_matches", {Loc(0, NAN, 0), Loc(0, 0, 0)}, {Truth(0, 0, 0)}, 1, 0,
                    GROUND_TRUTH_MATCH_OPTIMAL, {-1, 0}},
        PairingCase{"more_locs_than_truth", {Loc(0, 0, 0), Loc(0, 0.1f, 0), Loc(0, 0.5f, 0)},
                    {Truth(0, 0.45f, 0)}, 1, 0, GROUND_TRUTH_MATCH_OPTIMAL, {-1, -1, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two frames, three emitters, four localizations (one false, one emitter missed); every figure
// computed by hand.
TEST(Evaluation, MetricsOfAHandComputedCase) {
  const std::vector<GroundTruthSpot> truth = {Truth(0, 10, 10, 0.1f), Truth(0, 20, 20, -0.1f),
                                              Truth(1, 5, 5, 0), Truth(1, 30, 30, 0)};
  const std::vector<GroundTruthLocalization> locs = {
      {0, 10.3f, 9.6f, 0.2f, 0.2f, 0.1f, 0.05f},   // dx 0.3, dy -0.4, dz 0.1
      {0, 20.0f, 20.5f, -0.1f, 0.4f, 0.3f, 0.15f},  // dx 0, dy 0.5, dz 0
      {1, 5.1f, 5.0f, 0.2f, 0.2f, 0.2f, 0.1f},     // dx 0.1, dy 0, dz 0.2
      {1, 15, 15, 0, 1, 1, 1}};                    // false positive
  // Within radius 1 the localization at (15, 15) reaches neither truth spot of its frame, so it
  // counts as the false positive and the spot at (30, 30) as the false negative.
  const Evaluated e = Evaluate(locs, truth, 1);
  const GroundTruthReport& r = e.report;
  EXPECT_EQ(e.pairs, 3);
  EXPECT_EQ(r.numLocalizations, 4);
  EXPECT_EQ(r.numTruth, 4);
  EXPECT_EQ(r.truePositives, 3);
  EXPECT_EQ(r.falsePositives, 1);
  EXPECT_EQ(r.falseNegatives, 1);
  EXPECT_FLOAT_EQ(r.recall, 0.75f);
  EXPECT_FLOAT_EQ(r.precision, 0.75f);
  // True positives over all distinct items: 3 / (3 + 1 + 1) = 0.6.
  EXPECT_FLOAT_EQ(r.jaccard, 0.6f);
  EXPECT_NEAR(r.rmseX, std::sqrt((0.09 + 0 + 0.01) / 3), 1e-5);
  EXPECT_NEAR(r.rmseY, std::sqrt((0.16 + 0.25 + 0) / 3), 1e-5);
  // The squared x and y errors are added per pair and divided by the number of pairs, not of
  // coordinates: sqrt(0.51 / 3), about 0.41.
  EXPECT_NEAR(r.rmseLateral, std::sqrt((0.09 + 0.16 + 0.25 + 0.01) / 3), 1e-5);
  EXPECT_NEAR(r.rmseAxial, std::sqrt((0.01 + 0 + 0.04) / 3), 1e-5);
  // CRLB figures cover matched localizations only. The false positive's CRLB of 1 would raise this
  // mean from 0.8 / 3 = 0.27 to 1.8 / 4 = 0.45.
  EXPECT_NEAR(r.meanCrlbX, (0.2 + 0.4 + 0.2) / 3, 1e-6);
  EXPECT_NEAR(r.meanCrlbY, (0.1 + 0.3 + 0.2) / 3, 1e-6);
  EXPECT_NEAR(r.meanCrlbZ, (0.05 + 0.15 + 0.1) / 3, 1e-6);
  // Unlike the plain means above, this is a root mean square, built like rmseLateral so that the
  // two can be compared: sqrt(0.38 / 3), about 0.36.
  EXPECT_NEAR(r.crlbLateral, std::sqrt((0.04 + 0.01 + 0.16 + 0.09 + 0.04 + 0.04) / 3), 1e-5);
  EXPECT_NEAR(r.crlbAxial, std::sqrt((0.0025 + 0.0225 + 0.01) / 3), 1e-5);
  EXPECT_EQ(e.locMatch, (std::vector<int32_t>{0, 1, 2, -1}));
  EXPECT_EQ(e.truthMatch, (std::vector<int32_t>{0, 1, 2, -1}));
}

TEST(Evaluation, EmptySetsGiveZeroRatiosAndNanErrors) {
  // Side 0 leaves both sets empty, 1 has only a localization, 2 only a truth spot. An empty vector
  // may hand over a null pointer, so null with a count of 0 has to be accepted.
  for (int side = 0; side < 3; ++side) {
    const std::vector<GroundTruthLocalization> locs =
        side == 1 ? std::vector<GroundTruthLocalization>{Loc(0, 1, 1)} : std::vector<GroundTruthLocalization>{};
    const std::vector<GroundTruthSpot> truth =
        side == 2 ? std::vector<GroundTruthSpot>{Truth(0, 9, 9)} : std::vector<GroundTruthSpot>{};
    const Evaluated e = Evaluate(locs, truth, 1);
    EXPECT_EQ(e.pairs, 0);
    EXPECT_EQ(e.report.recall, 0);
    EXPECT_EQ(e.report.precision, 0);
    EXPECT_EQ(e.report.jaccard, 0);
    // Without a pair there is nothing to average, and NaN keeps that apart from a perfect error of
    // 0.
    EXPECT_TRUE(std::isnan(e.report.rmseLateral));
    EXPECT_TRUE(std::isnan(e.report.crlbLateral));
  }
}

// Brute force over all partial assignments of a small frame: the most pairs, then the least total
// distance. Returns {pairs, total distance}.
std::pair<int, double> BestAssignment(const std::vector<Point3>& a, const std::vector<Point3>& b,
                                      float radius) {
  // The empty assignment is the starting best, so an empty side or a frame with nothing in reach
  // yields {0, 0}.
  std::pair<int, double> best{0, 0};
  std::vector<int> match(a.size(), -1);
  std::vector<char> used(b.size(), 0);
  // Decides the partner of a[i], then recurses for the rest; a complete assignment is compared at
  // the end, by pairs first and by distance only on a tie. The cost grows fast: 6 against 6 points
  // can already reach 13327 partial assignments.
  std::function<void(size_t, int, double)> search = [&](size_t i, int pairs, double total) {
    if (i == a.size()) {
      if (pairs > best.first || (pairs == best.first && total < best.second)) best = {pairs, total};
      return;
    }
    // Leaving a[i] unpaired must be tried too, since its only partner may be needed by a later
    // point.
    search(i + 1, pairs, total);
    for (size_t j = 0; j < b.size(); ++j) {
      const double d = std::hypot(double(a[i].x) - b[j].x, double(a[i].y) - b[j].y);
      if (used[j] || d > radius) continue;
      used[j] = 1;
      search(i + 1, pairs + 1, total + d);
      // Frees the partner again, so that the next branch starts from the same state.
      used[j] = 0;
    }
  };
  search(0, 0, 0);
  return best;
}

// Crowded random frames, where pairs compete: optimal reaches the brute-force optimum, greedy
// never more pairs than optimal.
TEST(Matching, OptimalEqualsBruteForceOnCrowdedFrames) {
  std::mt19937 rng(321);
  std::uniform_real_distribution<float> position(0, 3);
  // At most 6 points a side keeps the exhaustive search affordable over 300 trials; 0 is included
  // to cover empty frames.
  std::uniform_int_distribution<int> count(0, 6);
  int greedyShort = 0;
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<Point3> a(size_t(count(rng))), b(size_t(count(rng)));
    for (Point3& p : a) p = {position(rng), position(rng), 0};
    for (Point3& p : b) p = {position(rng), position(rng), 0};
    const float radius = 1.0f;
    const std::vector<int> optimal = MatchFrame(a, b, {radius, 0}, MatchMethod::Optimal);
    const std::vector<int> greedy = MatchFrame(a, b, {radius, 0}, MatchMethod::Greedy);
    int pairs = 0, greedyPairs = 0;
    double total = 0;
    std::vector<int> partnerCount(b.size(), 0);
    for (size_t i = 0; i < a.size(); ++i) {
      if (optimal[i] >= 0) {
        ++pairs;
        ++partnerCount[optimal[i]];
        // Computed in double with the same expression as in BestAssignment, which is what allows
        // the totals to be compared to 1e-9.
        const double d = std::hypot(double(a[i].x) - b[optimal[i]].x, double(a[i].y) - b[optimal[i]].y);
        EXPECT_LE(d, radius);
        total += d;
      }
      greedyPairs += greedy[i] >= 0;
    }
    // Each a[i] has one entry and so at most one partner; that no b is shared has to be counted.
    for (int c : partnerCount) EXPECT_LE(c, 1);
    const auto best = BestAssignment(a, b, radius);
    EXPECT_EQ(pairs, best.first) << "trial " << trial;
    EXPECT_NEAR(total, best.second, 1e-9) << "trial " << trial;
    EXPECT_LE(greedyPairs, pairs);
    greedyShort += greedyPairs < pairs;
  }
  // Without this, frames too sparse for competition would pass even if Optimal did the same as
  // Greedy.
  EXPECT_GT(greedyShort, 0) << "the frames are crowded enough for greedy to fall short";
}

TEST(Evaluation, InvalidSettingsAndArraysAreErrors) {
  const std::vector<GroundTruthLocalization> locs = {Loc(0, 1, 1)};
  const std::vector<GroundTruthSpot> truth = {Truth(0, 1, 1)};
  struct Case {
    GroundTruthMatchSettings settings;
    const char* message;
  };
  // Settings are in the order radius, axial tolerance, method; each row spoils one of them, and
  // the message must name that one.
  for (const Case& c : {Case{{0, 0, 0}, "radius"}, Case{{NAN, 0, 0}, "radius"},
                        Case{{INFINITY, 0, 0}, "radius"}, Case{{1, -1, 0}, "axial tolerance"},
                        Case{{1, NAN, 0}, "axial tolerance"}, Case{{1, 0, 2}, "method"}}) {
    GroundTruthReport report{};
    // Several rows in a row expect the same word, so a message left by the row before could
    // otherwise satisfy the check.
    ClearLastError();
    EXPECT_EQ(GroundTruth_Evaluate(locs.data(), 1, truth.data(), 1, &c.settings, &report, nullptr,
                                   nullptr),
              -1);
    EXPECT_NE(std::string(GetLastErrorMessage()).find(c.message), std::string::npos)
        << GetLastErrorMessage();
  }
  // The same valid settings serve the bad-argument calls below and the final call, which succeeds
  // with one pair. That shows the errors come from the altered argument, and that both partner
  // arrays may be null.
  const GroundTruthMatchSettings ok{1, 0, 0};
  GroundTruthReport report{};
  EXPECT_EQ(GroundTruth_Evaluate(nullptr, 1, truth.data(), 1, &ok, &report, nullptr, nullptr), -1);
  EXPECT_STREQ(GetLastErrorMessage(), "localizations array is null");
  EXPECT_EQ(GroundTruth_Evaluate(locs.data(), 1, truth.data(), -1, &ok, &report, nullptr, nullptr), -1);
  EXPECT_EQ(GroundTruth_Evaluate(locs.data(), 1, truth.data(), 1, nullptr, &report, nullptr, nullptr), -1);
  EXPECT_STREQ(GetLastErrorMessage(), "settings is null");
  EXPECT_EQ(GroundTruth_Evaluate(locs.data(), 1, truth.data(), 1, &ok, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(GroundTruth_Evaluate(locs.data(), 1, truth.data(), 1, &ok, &report, nullptr, nullptr), 1);
}

}  // namespace
}  // namespace pinpoint::evaluation
