// The two-start 3D fit reaches the likelihood maximum: Poisson spots simulated with a fixed seed
// are fitted through the C interface twice, once from the PSF's own starts and once from the
// truth, and the two fits are compared spot by spot.
//
// A start that reaches the maximum ends where the fit from the truth ends, so per case
//  - the fits whose log-likelihood is lower than the truth-started fit's by more than 0.5 must be
//    fewer than 0.5 % of the spots. Over N = 1000 spots that allows 5; a fitter that fails in
//    0.05 % of spots (a tenth of the allowed rate) exceeds 5 with probability ~1e-5, while one that
//    fails in 1 % stays at or below 5 with probability 0.07;
//  - the rms z error must be within 10 % of the truth-started fits'. Both are taken over the same
//    samples, so the ratio is 1 wherever the two fits agree and grows only with the failures.
//
// The table covers the backgrounds where the start's background estimate used to go wrong (dark
// ROIs, where the smallest pixel is 0, and bright ones, where it lies far below the background),
// foci on both sides and on the z limits (the starts' own z), and a large ROI at high background.

#include "PsfTestSupport.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace pinpoint {
namespace {

using testing::PoissonSample;

struct StartCase {
  int roisize;
  float z, bg;
};

struct StartComparison {
  int lowerLikelihood = 0;  // fits > 0.5 below the truth-started fit's log-likelihood
  double zRms = 0, zRmsFromTruth = 0;
};

// The astigmatic calibration of a wide setup: foci of x and y at z = -0.2 and +0.2, depth 0.5.
Gauss3D_Calibration WideCalibration() {
  Gauss3D_Calibration c;
  c.x = {1.3f, -0.2f, 0.5f, 0.0f};
  c.y = {1.3f, 0.2f, 0.5f, 0.0f};
  return c;
}

StartComparison CompareWithTruthStartedFits(const StartCase& c, int numSpots, unsigned seed) {
  constexpr int K = 5;
  constexpr float kIntensity = 3000;
  const Gauss3D_Calibration calib = WideCalibration();
  PSF* psf = Gauss_CreatePSF_XYZIBg(c.roisize, &calib, false);
  EXPECT_NE(psf, nullptr);
  if (!psf) return {};
  const int S = PSF_SampleCount(psf);

  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> offset(-1.0f, 1.0f);
  const float centre = 0.5f * float(c.roisize - 1);
  std::vector<float> truths;
  for (int s = 0; s < numSpots; ++s)
    for (float v : {centre + offset(rng), centre + offset(rng), c.z, kIntensity, c.bg})
      truths.push_back(v);
  std::vector<float> mu(size_t(numSpots) * S);
  PSF_ComputeExpectedValue(psf, numSpots, truths.data(), nullptr, nullptr, mu.data());
  const std::vector<float> samples = PoissonSample(mu, rng);

  std::vector<float> own(truths.size()), fromTruth(truths.size());
  std::vector<int> iterations(numSpots);
  PSF_ComputeMLE(psf, numSpots, samples.data(), nullptr, nullptr, nullptr, own.data(),
                 iterations.data(), 100, 0.1f, nullptr, 0);
  PSF_ComputeMLE(psf, numSpots, samples.data(), nullptr, nullptr, truths.data(), fromTruth.data(),
                 iterations.data(), 100, 0.1f, nullptr, 0);
  EXPECT_STREQ(GetLastErrorMessage(), "");

  // Log-likelihoods from the expected images, without the ln(sample!) term common to both fits.
  std::vector<float> muOwn(mu.size()), muFromTruth(mu.size());
  PSF_ComputeExpectedValue(psf, numSpots, own.data(), nullptr, nullptr, muOwn.data());
  PSF_ComputeExpectedValue(psf, numSpots, fromTruth.data(), nullptr, nullptr, muFromTruth.data());
  PSF_Delete(psf);

  StartComparison result;
  for (int s = 0; s < numSpots; ++s) {
    double llOwn = 0, llFromTruth = 0;
    for (int p = s * S; p < (s + 1) * S; ++p) {
      llOwn += samples[p] * std::log(std::max(double(muOwn[p]), 1e-8)) - muOwn[p];
      llFromTruth += samples[p] * std::log(std::max(double(muFromTruth[p]), 1e-8)) - muFromTruth[p];
    }
    result.lowerLikelihood += llOwn < llFromTruth - 0.5;
    result.zRms += std::pow(double(own[s * K + 2]) - c.z, 2);
    result.zRmsFromTruth += std::pow(double(fromTruth[s * K + 2]) - c.z, 2);
  }
  result.zRms = std::sqrt(result.zRms / numSpots);
  result.zRmsFromTruth = std::sqrt(result.zRmsFromTruth / numSpots);
  return result;
}

TEST(Gauss3DStart, FitsWithoutAStartReachTheMaximumFoundFromTheTruth) {
  constexpr int kSpots = 1000;
  const StartCase cases[] = {
      {13, 0.0f, 5.0f},   {13, -0.1f, 2.0f},  {13, 0.25f, 2.0f}, {13, -0.3f, 5.0f},
      {13, 0.3f, 1.0f},   {13, 0.1f, 10.0f},  {13, -0.2f, 50.0f}, {16, 0.0f, 50.0f},
      {16, -0.25f, 20.0f},
  };
  unsigned seed = 20240610;
  for (const StartCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "roisize " << c.roisize << ", z = " << c.z << ", bg = " << c.bg);
    const StartComparison r = CompareWithTruthStartedFits(c, kSpots, seed++);
    EXPECT_LE(r.lowerLikelihood, kSpots / 200) << "fits short of the maximum";
    EXPECT_LE(r.zRms, 1.1 * r.zRmsFromTruth) << "z spread";
  }
}

}  // namespace
}  // namespace pinpoint
