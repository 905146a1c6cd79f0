// The numerical pieces of the drift estimates: correlation peaks, pairwise shifts, spline curves.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "analysis/CorrelationPeak.h"
#include "analysis/DriftCurves.h"
#include "analysis/PairwiseShifts.h"

namespace pinpoint {
namespace {

TEST(CorrelationPeak, LocatesAGaussianPeakOnABackgroundToAFractionOfAPixel) {
  // The centres cover the cases of a peak between pixels: off to either side of one, exactly
  // halfway between two (at x = 7.5 columns 7 and 8 tie for the maximum), and right on one, where
  // the result must not move away.
  for (const auto& [cx, cy] : {std::pair{10.3, 9.6}, {7.5, 12.45}, {11.0, 11.0}}) {
    std::vector<float> image(21 * 21);
    for (int y = 0; y < 21; ++y)
      for (int x = 0; x < 21; ++x)
        image[y * 21 + x] = float(
            5 + 100 * std::exp(-(std::pow(x - cx, 2) / (2 * 2.0) + std::pow(y - cy, 2) / (2 * 3.0))));
    const float2 peak = SubpixelPeak(image.data(), 21, 21, 3);
    EXPECT_NEAR(peak.x, cx, 0.01);
    EXPECT_NEAR(peak.y, cy, 0.01);
  }
  std::vector<float> tiny(5 * 5, 1.0f);
  EXPECT_THROW(SubpixelPeak(tiny.data(), 5, 5, 3), std::invalid_argument);
}

TEST(PairwiseShifts, DropsAnOutlyingPairAndSolvesTheRestExactly) {
  // Pairs hold only differences, so positions are known up to a constant; both lists start at 0 to
  // be comparable with a solution that puts segment 0 there.
  const std::vector<double> x = {0, 0.3, 0.5, 0.4, 0.9, 1.2}, y = {0, -0.1, 0.2, 0.6, 0.1, -0.4};
  std::vector<PairShift> pairs;
  for (int i = 0; i < 6; ++i)
    for (int j = i + 1; j < 6; ++j) pairs.push_back({i, j, x[j] - x[i], y[j] - y[i]});
  // Index 7 is the pair (1, 4), after five pairs from segment 0 and (1, 2), (1, 3): its dx goes
  // from 0.6 to 1.6.
  pairs[7].dx += 1.0;  // one bad correlation
  const PairwiseSolution s = SolvePairwiseShifts(6, pairs, 0);
  // Dropping some good pairs too is allowed: the remaining ones agree with each other, so the
  // solution stays exact.
  EXPECT_GE(s.pairsDropped, 1);
  EXPECT_EQ(s.pairsKept + s.pairsDropped, 15);
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(s.x[i], x[i], 1e-9) << i;
    EXPECT_NEAR(s.y[i], y[i], 1e-9) << i;
  }
  // Pairs that leave a segment out cannot place it.
  EXPECT_THROW(SolvePairwiseShifts(3, {{0, 1, 1, 1}}, 0), std::invalid_argument);
}

TEST(PairwiseShifts, NeverCutsASegmentOffToDropAPair) {
  // A chain: every pair is needed, however bad its residual would look.
  const std::vector<PairShift> chain = {{0, 1, 1, 0}, {1, 2, 5, 0}, {2, 3, 1, 0}};
  const PairwiseSolution s = SolvePairwiseShifts(4, chain, 0.001);
  EXPECT_EQ(s.pairsDropped, 0);
  // The chain adds up: 1 + 5 + 1.
  EXPECT_NEAR(s.x[3], 7, 1e-12);
}

TEST(DriftCurves, SplineThroughKnotsIsExactForLinesAndPassesItsKnots) {
  const std::vector<double> knots = {3, 10, 24, 31}, line = {1, 2.4, 5.2, 6.6};  // 0.2 per frame
  const std::vector<double> atFrames = SplineAtFrames(knots, line, 40);
  // Frames 0 to 2 and 32 to 39 lie outside the knots, so this also checks that the line continues
  // past both ends.
  for (int f = 0; f < 40; ++f) EXPECT_NEAR(atFrames[f], 0.4 + 0.2 * f, 1e-12) << f;
  const std::vector<double> bumpy = {0, 1, -1, 2};
  const std::vector<double> curve = SplineAtFrames(knots, bumpy, 40);
  for (size_t k = 0; k < knots.size(); ++k) EXPECT_NEAR(curve[size_t(knots[k])], bumpy[k], 1e-12);
  // A single knot gives a constant, even with its frame 5 beyond the 3 frames asked for.
  EXPECT_EQ(SplineAtFrames({5}, {2}, 3), (std::vector<double>{2, 2, 2}));
}

}  // namespace
}  // namespace pinpoint
