// The fitter reaches the Cramer-Rao bound: Poisson spots simulated with a fixed seed are fitted
// through the C interface, and the spread of the errors is compared with the bounds at the truth.
//
// Tolerances come from the statistics, not from the fitter: each error is divided by its spot's
// bound (the bound varies with position and z), so an efficient unbiased fitter gives normalised
// errors of unit standard deviation. Over N spots the sample standard deviation has a relative
// standard error of 1/sqrt(2N) (1.6 % for N = 2000), so 5 % is a 3-sigma band; the mean error is
// checked against 3 standard errors of the mean. The 3D fit is nonlinear in z over the calibrated
// range, so its z check uses the wider 15 % band.
//
// The two-start 3D fit starts on the z limits (+-0.3). A start that fails leaves both runs pinned
// there, far from the interior optimum (with a likelihood much lower than that of a fit from the
// truth, which Gauss3DStartTest checks spot by spot). Such a fit ends exactly on the limit, which
// the simulated z (|z| <= 0.2) never is: the test bounds the rate of these detectable failures and
// measures the spread of the others.

#include "psf/PsfTestSupport.h"

#include "estimation/Estimator.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace pinpoint {
namespace {

using testing::PoissonSample;
using testing::TypicalCalibration;

struct ErrorStatistics {
  double normalisedStdDev = 0;  // standard deviation of error / bound
  double bias = 0;              // mean error
  double biasStandardError = 0;
};

// errors[s], bounds[s] of one parameter.
ErrorStatistics Summarise(const std::vector<double>& errors, const std::vector<double>& bounds) {
  const double n = double(errors.size());
  double sum = 0, sumNorm = 0, sumNorm2 = 0, sum2 = 0;
  for (size_t s = 0; s < errors.size(); ++s) {
    const double z = errors[s] / bounds[s];
    sum += errors[s];
    sum2 += errors[s] * errors[s];
    sumNorm += z;
    sumNorm2 += z * z;
  }
  ErrorStatistics st;
  st.bias = sum / n;
  st.biasStandardError = std::sqrt((sum2 / n - st.bias * st.bias) / n);
  const double meanNorm = sumNorm / n;
  st.normalisedStdDev = std::sqrt((sumNorm2 - n * meanNorm * meanNorm) / (n - 1));
  return st;
}

template <int K>
struct FitErrors {
  std::vector<Vector<float, K>> estimates;
  std::vector<Vector<double, K>> errors;  // estimate - truth
  std::vector<Vector<double, K>> bounds;  // CRLB at the truth
};

// Simulates `truths` with the PSF's own expected values and fits them from the PSF's own start.
template <int K>
FitErrors<K> FitSpots(PSF* psf, const std::vector<Vector<float, K>>& truths, unsigned seed) {
  const int n = int(truths.size()), S = PSF_SampleCount(psf);
  const std::vector<float> theta = testing::Flatten(truths);
  std::vector<float> mu(size_t(n) * S), fisher(size_t(n) * K * K);
  PSF_ComputeExpectedValue(psf, n, theta.data(), nullptr, nullptr, mu.data());
  PSF_ComputeFisherMatrix(psf, n, theta.data(), nullptr, nullptr, fisher.data());

  std::mt19937 rng(seed);
  const std::vector<float> samples = PoissonSample(mu, rng);
  std::vector<float> estimates(size_t(n) * K);
  std::vector<int> iterations(n);
  PSF_ComputeMLE(psf, n, samples.data(), nullptr, nullptr, nullptr, estimates.data(),
                 iterations.data(), 100, 0.1f, nullptr, 0);
  EXPECT_STREQ(GetLastErrorMessage(), "");

  FitErrors<K> fit;
  for (int s = 0; s < n; ++s) {
    SquareMatrix<float, K> F;
    for (int i = 0; i < K * K; ++i) F.elem[i] = fisher[size_t(s) * K * K + i];
    const Vector<float, K> crlb = ComputeCRLB(F);
    Vector<float, K> estimate;
    Vector<double, K> error, bound;
    for (int k = 0; k < K; ++k) {
      estimate[k] = estimates[size_t(s) * K + k];
      error[k] = double(estimate[k]) - truths[s][k];
      bound[k] = crlb[k];
    }
    fit.estimates.push_back(estimate);
    fit.errors.push_back(error);
    fit.bounds.push_back(bound);
  }
  return fit;
}

// Statistics of parameter k over the spots that `keep` accepts.
template <int K, typename Keep>
ErrorStatistics Summarise(const FitErrors<K>& fit, int k, Keep keep) {
  std::vector<double> errors, bounds;
  for (size_t s = 0; s < fit.errors.size(); ++s)
    if (keep(s)) {
      errors.push_back(fit.errors[s][k]);
      bounds.push_back(fit.bounds[s][k]);
    }
  return Summarise(errors, bounds);
}

void ExpectEfficient(const ErrorStatistics& st, double tolerance, const char* name) {
  EXPECT_NEAR(st.normalisedStdDev, 1.0, tolerance) << name << ": spread relative to the CRLB";
  EXPECT_LT(std::abs(st.bias), 3 * st.biasStandardError) << name << ": bias " << st.bias;
}

TEST(CRLBStatistics, Gauss2DFitReachesTheBound) {
  constexpr int kSpots = 2000, kRoi = 9;
  std::mt19937 rng(20240601);
  std::uniform_real_distribution<float> offset(-1.0f, 1.0f);
  std::vector<Vector<float, 4>> truths(kSpots);
  for (auto& t : truths) t = {{4.0f + offset(rng), 4.0f + offset(rng), 2000.0f, 10.0f}};

  PSF* psf = Gauss_CreatePSF_XYIBg(kRoi, 1.3f, false);
  ASSERT_NE(psf, nullptr);
  const FitErrors<4> fit = FitSpots<4>(psf, truths, 7);
  PSF_Delete(psf);
  auto all = [](size_t) { return true; };
  ExpectEfficient(Summarise(fit, 0, all), 0.05, "x");
  ExpectEfficient(Summarise(fit, 1, all), 0.05, "y");
}

TEST(CRLBStatistics, Gauss3DFitReachesTheBoundInZ) {
  constexpr int kSpots = 2000, kRoi = 11;
  std::mt19937 rng(20240602);
  std::uniform_real_distribution<float> offset(-1.0f, 1.0f), z(-0.2f, 0.2f);
  std::vector<Vector<float, 5>> truths(kSpots);
  for (auto& t : truths) t = {{5.0f + offset(rng), 5.0f + offset(rng), z(rng), 2000.0f, 10.0f}};

  const Gauss3D_Calibration calib = TypicalCalibration();
  PSF* psf = Gauss_CreatePSF_XYZIBg(kRoi, &calib, false);
  ASSERT_NE(psf, nullptr);
  const FitErrors<5> fit = FitSpots<5>(psf, truths, 8);
  PSF_Delete(psf);

  auto interior = [&](size_t s) { return std::abs(fit.estimates[s][2]) < 0.3f; };
  int pinned = 0;
  for (size_t s = 0; s < fit.estimates.size(); ++s) pinned += !interior(s);
  EXPECT_LT(pinned, kSpots / 100) << "fits pinned on the z limit";

  EXPECT_NEAR(Summarise(fit, 2, interior).normalisedStdDev, 1.0, 0.15)
      << "z spread relative to the CRLB";
  ExpectEfficient(Summarise(fit, 0, interior), 0.05, "x");
  ExpectEfficient(Summarise(fit, 1, interior), 0.05, "y");
}

// The free-width fit reaches the bound in x, y and sigma, without bias in sigma, at narrow, typical
// and wide spots; it starts 0.3 px off the true width, on alternate sides.
TEST(CRLBStatistics, FreeWidthFitReachesTheBoundInSigma) {
  constexpr int kSpots = 2000, kRoi = 11;
  const float sigmas[] = {1.0f, 1.3f, 2.0f};
  for (size_t i = 0; i < 3; ++i) {
    const float sigma = sigmas[i];
    SCOPED_TRACE(::testing::Message() << "sigma " << sigma);
    std::mt19937 rng(20240603 + unsigned(i));
    std::uniform_real_distribution<float> offset(-1.0f, 1.0f);
    std::vector<Vector<float, 5>> truths(kSpots);
    for (auto& t : truths) t = {{5.0f + offset(rng), 5.0f + offset(rng), 2000.0f, 10.0f, sigma}};

    PSF* psf = Gauss_CreatePSF_XYIBgSigmaFit(kRoi, sigma + (i % 2 ? 0.3f : -0.3f), false);
    ASSERT_NE(psf, nullptr);
    const FitErrors<5> fit = FitSpots<5>(psf, truths, 9 + unsigned(i));
    PSF_Delete(psf);
    auto all = [](size_t) { return true; };
    ExpectEfficient(Summarise(fit, 0, all), 0.05, "x");
    ExpectEfficient(Summarise(fit, 1, all), 0.05, "y");
    ExpectEfficient(Summarise(fit, 4, all), 0.05, "sigma");
  }
}

}  // namespace
}  // namespace pinpoint
