// Drift correction of a localization table: recovery of a simulated drift, the curve's shape
// handling, and refused tables.

#include "analysis/DriftCorrection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

namespace pinpoint {
namespace {

struct Movie {
  std::vector<float2> xy;
  std::vector<int> frames;
  std::vector<float2> truth;  // drift of each frame, relative to frame 0
};

// Blinking emitters (300 in a 100 x 100 field, each on in 10 % of the frames) under a drift given
// per frame, localized with precision `sigma`.
template <typename Drift>
Movie Simulate(int frames, float sigma, Drift drift, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> position(0, 100), uniform(0, 1);
  std::normal_distribution<float> noise(0, sigma);
  std::vector<float2> sites(300);
  for (float2& s : sites) s = {position(rng), position(rng)};
  Movie m;
  const float2 d0 = drift(0);
  for (int f = 0; f < frames; ++f) {
    const float2 d = drift(f);
    m.truth.push_back({d.x - d0.x, d.y - d0.y});
    for (const float2& s : sites)
      if (uniform(rng) < 0.1f) {
        m.xy.push_back({s.x + d.x + noise(rng), s.y + d.y + noise(rng)});
        m.frames.push_back(f);
      }
  }
  return m;
}

// RMS distance between the estimated and true curves after removing their mean difference (a
// constant translation of the whole table, set by the extrapolation to frame 0).
double ResidualRms(const std::vector<float2>& estimate, const std::vector<float2>& truth) {
  double mx = 0, my = 0;
  for (size_t f = 0; f < truth.size(); ++f) {
    mx += estimate[f].x - truth[f].x;
    my += estimate[f].y - truth[f].y;
  }
  mx /= truth.size();
  my /= truth.size();
  double sum = 0;
  for (size_t f = 0; f < truth.size(); ++f)
    sum += std::pow(estimate[f].x - truth[f].x - mx, 2) + std::pow(estimate[f].y - truth[f].y - my, 2);
  return std::sqrt(sum / truth.size());
}

// 1000 frames in segments of 50: each segment step rests on ~1 500 matches of noise sigma sqrt(2),
// a standard error of ~0.002 per step and ~0.01 after summing 20 steps, well below the
// localization precision of 0.05 that the correction must beat.
TEST(DriftCorrection, RecoversASmoothDriftBelowTheLocalizationPrecision) {
  const float sigma = 0.05f;
  const Movie m = Simulate(1000, sigma, [](int f) {
    return float2{0.6f * std::sin(6.2831853f * f / 900) + 0.0008f * f,
                  -0.4f * std::cos(6.2831853f * f / 1300) - 0.0005f * f};
  }, 3);
  DriftCorrectionOptions options;
  options.segmentFrames = 50;
  options.searchRadius = 0.5f;
  const DriftCurve curve = EstimateDriftCurve(m.xy.data(), m.frames.data(), int(m.xy.size()),
                                              options);
  ASSERT_EQ(curve.frameDrift.size(), 1000u);
  EXPECT_EQ(curve.frameDrift[0].x, 0.0f);
  EXPECT_EQ(curve.frameDrift[0].y, 0.0f);
  EXPECT_LT(ResidualRms(curve.frameDrift, m.truth), sigma);
  ASSERT_EQ(curve.matchCounts.size(), 19u);
  for (int count : curve.matchCounts) EXPECT_GT(count, 1000);
}

// A linear drift is reproduced within the noise by every stage, including the smoothing and the
// linear extension before the first and after the last segment's mean frame.
TEST(DriftCorrection, KeepsALinearDriftWithAndWithoutSmoothing) {
  const Movie m = Simulate(600, 0.03f, [](int f) { return float2{0.002f * f, -0.001f * f}; }, 8);
  for (int smoothing : {1, 5, 9}) {
    DriftCorrectionOptions options;
    options.segmentFrames = 60;
    options.searchRadius = 0.5f;
    options.smoothing = smoothing;
    const DriftCurve curve = EstimateDriftCurve(m.xy.data(), m.frames.data(), int(m.xy.size()),
                                                options);
    for (int f : {0, 10, 300, 599}) {
      EXPECT_NEAR(curve.frameDrift[f].x, m.truth[f].x, 0.01) << "frame " << f << " smoothing "
                                                             << smoothing;
      EXPECT_NEAR(curve.frameDrift[f].y, m.truth[f].y, 0.01) << "frame " << f << " smoothing "
                                                             << smoothing;
    }
  }
}

TEST(DriftCorrection, ASingleSegmentHasNoDrift) {
  const Movie m = Simulate(40, 0.03f, [](int f) { return float2{0.01f * f, 0}; }, 2);
  const DriftCurve curve = EstimateDriftCurve(m.xy.data(), m.frames.data(), int(m.xy.size()), {});
  ASSERT_EQ(curve.segmentFrame.size(), 1u);
  EXPECT_TRUE(curve.matchCounts.empty());
  for (const float2& d : curve.frameDrift) EXPECT_TRUE(d.x == 0 && d.y == 0);
}

TEST(DriftCorrection, RefusesUnusableTablesAndOptions) {
  const std::vector<float2> xy = {{1, 1}, {2, 2}, {3, 3}};
  const std::vector<int> frames = {0, 5, 250}, negative = {0, -1, 3};
  DriftCorrectionOptions bad[5];
  bad[0].segmentFrames = 0;
  bad[1].searchRadius = 0;
  bad[2].searchRadius = NAN;
  bad[3].iterations = 0;
  bad[4].smoothing = 0;
  for (const DriftCorrectionOptions& o : bad)
    EXPECT_THROW(EstimateDriftCurve(xy.data(), frames.data(), 3, o), std::invalid_argument);
  EXPECT_THROW(EstimateDriftCurve(xy.data(), negative.data(), 3, {}), std::invalid_argument);
  EXPECT_THROW(EstimateDriftCurve(xy.data(), frames.data(), 0, {}), std::invalid_argument);
  EXPECT_THROW(EstimateDriftCurve(nullptr, frames.data(), 3, {}), std::invalid_argument);
  // Frames 0, 5 and 250 in segments of 100: segment 1 is empty.
  try {
    EstimateDriftCurve(xy.data(), frames.data(), 3, {});
    ADD_FAILURE() << "an empty segment was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "segment 1 (frames 100 to 199) has no localizations: use longer segments");
  }
}

}  // namespace
}  // namespace pinpoint
