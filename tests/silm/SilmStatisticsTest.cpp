// The reason the structured-illumination fit exists: on simulated frame series (fixed seed) its
// position errors reach the Cramer-Rao bound, which lies below the spread of a plain Gaussian fit
// of the same spots' summed frames.
//
// Spots are simulated from an independent double-precision evaluation of the expected frames,
// under six patterns (three phase steps of a sinusoid along x, three along y), one cycle per spot,
// each spot with its own start pattern and ROI corner in the frame. Over N spots the sample
// standard deviation of the errors has a relative standard error of 1/sqrt(2N) (1.6 % for
// N = 2000); the 10 % band against the mean bound leaves room for the bound's variation between
// spots (it depends on where the emitter sits in the patterns) and for the bound being taken at
// the estimate. The mean error is checked against 3 standard errors of the mean.

#include "SilmTestSupport.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace pinpoint {
namespace {

constexpr int kSpots = 2000, kRoi = 9, kPixels = kRoi * kRoi, kPatterns = 6;
constexpr float kSigma = 1.3f;

struct Spread {
  double stdDev = 0, bias = 0, biasStandardError = 0;
};

Spread SpreadOf(const std::vector<double>& errors) {
  const double n = double(errors.size());
  double sum = 0, sum2 = 0;
  for (double e : errors) {
    sum += e;
    sum2 += e * e;
  }
  Spread s;
  s.bias = sum / n;
  s.stdDev = std::sqrt((sum2 - n * s.bias * s.bias) / (n - 1));
  s.biasStandardError = s.stdDev / std::sqrt(n);
  return s;
}

TEST(SilmStatistics, PositionSpreadReachesTheBoundAndBeatsTheSummedGaussianFit) {
  const std::vector<SILM_Modulation> patterns =
      testing::PhaseStepPatterns(3, float(2 * testing::kPi / 2.5), 0.9f);  // period 2.5 pixels
  std::mt19937 rng(20261222);
  std::uniform_real_distribution<double> offset(-1.0, 1.0);
  std::uniform_int_distribution<int> corner(0, 500), pattern(0, kPatterns - 1);

  std::vector<Vector<double, 4>> truths;
  std::vector<float> frames, summed;
  std::vector<SILM_Modulation> modulation;
  std::vector<int> starts, roipos;
  for (int s = 0; s < kSpots; ++s) {
    // 2000 photons over a cycle on 2 photons per pixel and frame.
    const Vector<double, 4> truth{{4 + offset(rng), 4 + offset(rng), 2000.0, 2.0 * kPatterns}};
    const int start = pattern(rng), rx = corner(rng), ry = corner(rng);
    const std::vector<double> mu = testing::ReferenceFrames(
        truth, patterns, testing::CyclicPatterns(start, kPatterns, kPatterns), rx, ry, kRoi,
        kSigma);
    const std::vector<float> sample = testing::PoissonSample({mu.begin(), mu.end()}, rng);
    frames.insert(frames.end(), sample.begin(), sample.end());
    for (int p = 0; p < kPixels; ++p) {
      float v = 0;
      for (int f = 0; f < kPatterns; ++f) v += sample[f * kPixels + p];
      summed.push_back(v);
    }
    truths.push_back(truth);
    modulation.insert(modulation.end(), patterns.begin(), patterns.end());
    starts.push_back(start);
    roipos.insert(roipos.end(), {rx, ry});
  }

  ClearLastError();
  const SILM_ASW_Params params = testing::SilmParams(kRoi, kPatterns, kSigma, 50);
  std::vector<EstimationResult4> silm(kSpots), gauss(kSpots);
  SILM_ASW_ComputeMLE(frames.data(), modulation.data(), silm.data(), kSpots, kPatterns,
                      starts.data(), &params, nullptr, roipos.data(), 0, nullptr, 0);
  Gauss2D_ComputeMLE(summed.data(), gauss.data(), kSpots, nullptr, kSigma, kRoi, 50, 0.1f, false,
                     nullptr, 0);
  ASSERT_STREQ(GetLastErrorMessage(), "");

  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k == 0 ? "x" : "y");
    std::vector<double> silmErrors, gaussErrors;
    double meanBound = 0;
    for (int s = 0; s < kSpots; ++s) {
      silmErrors.push_back(silm[s].estimate[k] - truths[s][k]);
      gaussErrors.push_back(gauss[s].estimate[k] - truths[s][k]);
      meanBound += silm[s].crlb[k] / double(kSpots);
    }
    const Spread silmSpread = SpreadOf(silmErrors), gaussSpread = SpreadOf(gaussErrors);
    EXPECT_NEAR(silmSpread.stdDev / meanBound, 1.0, 0.10)
        << "spread " << silmSpread.stdDev << " against the mean bound " << meanBound;
    EXPECT_LT(std::abs(silmSpread.bias), 3 * silmSpread.biasStandardError)
        << "bias " << silmSpread.bias;
    EXPECT_LT(silmSpread.stdDev, gaussSpread.stdDev)
        << "the patterns must improve on the summed frames' Gaussian fit";
    std::printf("%s: SILM spread %.4f px (mean CRLB %.4f), Gaussian fit of the sum %.4f px\n",
                k == 0 ? "x" : "y", silmSpread.stdDev, meanBound, gaussSpread.stdDev);
  }
}

}  // namespace
}  // namespace pinpoint
