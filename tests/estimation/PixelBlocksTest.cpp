// The lane-parallel pixel loops against plain per-pixel sums, for ROI sizes that give every kind of
// block: rows narrower than the lanes (one partial block), whole multiples of the lanes, rows whose
// last block overlaps the one before, the widest tabulated ROI and wider ROIs (one pixel at a
// time); and for a model that offers only the per-pixel contract.

#include "psf/PsfTestSupport.h"

#include "estimation/Estimator.h"
#include "psf/Gauss2DModel.h"
#include "psf/Gauss2DModelIBg.h"
#include "psf/Gauss3DModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace pinpoint {
namespace {

// The one-lane configuration runs the device threads' form of the per-spot code; the default host
// build runs it in SIMD lanes.
TEST(Lanes, CountOfTheConfiguration) {
#ifdef PINPOINT_ONE_LANE
  EXPECT_EQ(Lanes<float>::size, 1);
#else
  EXPECT_GE(Lanes<float>::size, 4);
#endif
}

using testing::ExpectedImage;
using testing::PoissonSample;
using testing::TypicalCalibration;

const int kRoiSizes[] = {3, 4, 5, 7, 8, 9, 13, 32, 33};

// XYIBg with the per-pixel contract only: the estimator visits it one pixel per block.
struct PerPixelOnlyModel {
  static constexpr int K = 4;
  static constexpr int numStarts = 1;
  using Scalar = float;
  using Theta = Vector<float, K>;
  Gauss2D_Model_XYIBg<float> inner;
  int roisize;

  template <typename F>
  void VisitExpectedValues(const Theta& theta, F&& f) const {
    pinpoint::VisitExpectedValues(inner, theta, f);
  }
  void ComputeExpectedValue(const Theta& theta, float* image) const {
    pinpoint::ComputeExpectedValue(inner, theta, image);
  }
  template <typename F>
  void ComputeDerivatives(const Theta& theta, F&& f) const {
    pinpoint::ComputeDerivatives(inner, theta, f);
  }
  void ApplyLimits(Theta& theta) const { inner.ApplyLimits(theta); }
  static Theta ConvergenceThresholds() {
    return Gauss2D_Model_XYIBg<float>::ConvergenceThresholds();
  }
};
static_assert(!HasPixelBlocks<PerPixelOnlyModel>::value, "the test model must lack block visitors");
static_assert(HasPixelBlocks<Gauss2D_Model_XYIBg<float>>::value, "");

// Sums of the estimator step and the Fisher information, pixel by pixel in double precision.
template <int K>
struct ReferenceSums {
  double alpha[K][K] = {};
  double beta[K] = {};
  double fisher[K][K] = {};
  double logLikelihood = 0;
  std::vector<int> visited;
};

template <typename Model>
ReferenceSums<Model::K> PerPixelSums(const Model& model, const typename Model::Theta& theta,
                                     const std::vector<float>& sample) {
  constexpr int K = Model::K;
  ReferenceSums<K> sums;
  ComputeDerivatives(model, theta, [&](int p, float mu, const typename Model::Theta& d) {
    sums.visited.push_back(p);
    const double w = 1.0 / std::fmax(double(mu), 1e-6), a = sample[p] * w;
    const double m = std::fmax(double(mu), 1e-8);
    for (int i = 0; i < K; ++i) {
      for (int j = 0; j < K; ++j) {
        sums.alpha[i][j] += double(d[i]) * d[j] * a * w;
        sums.fisher[i][j] += double(d[i]) * d[j] / m;
      }
      sums.beta[i] += (a - 1) * d[i];
    }
    sums.logLikelihood += sample[p] * std::log(m) - m;
  });
  return sums;
}

template <typename Model>
void ExpectBlockSumsMatchPerPixelSums(const Model& model, const typename Model::Theta& theta,
                                      const std::vector<float>& sample) {
  constexpr int K = Model::K;
  const int S = model.roisize * model.roisize;
  const ReferenceSums<K> ref = PerPixelSums(model, theta, sample);
  ASSERT_EQ(int(ref.visited.size()), S);
  for (int p = 0; p < S; ++p) ASSERT_EQ(ref.visited[p], p) << "each pixel once, row-major";

  // Expected image: the block stores and the Fisher matrix's output agree with the per-pixel
  // values, and nothing is written past the ROI.
  const float kGuard = -7.0f;
  std::vector<float> image(S + 16, kGuard), ev(S + 16, kGuard);
  ComputeExpectedValue(model, theta, image.data());
  int p = 0;
  VisitExpectedValues(model, theta, [&](int pixel, float mu) {
    ASSERT_EQ(pixel, p++);
    EXPECT_EQ(image[pixel], mu) << "pixel " << pixel;
  });
  const FisherMatrixOf<Model> F = ComputeFisherMatrix(model, theta, ev.data());
  for (int q = 0; q < S + 16; ++q) EXPECT_EQ(ev[q], image[q]) << "pixel " << q;
  for (int q = S; q < S + 16; ++q) EXPECT_EQ(image[q], kGuard);

  auto near = [](double value, double reference, double scale) {
    return std::abs(value - reference) <= 1e-5 * scale + 1e-30;
  };
  double fisherScale = 0;
  for (int i = 0; i < K; ++i) fisherScale = std::max(fisherScale, std::sqrt(ref.fisher[i][i]));
  for (int i = 0; i < K; ++i)
    for (int j = 0; j < K; ++j)
      EXPECT_TRUE(near(F(i, j), ref.fisher[i][j],
                       std::sqrt(ref.fisher[i][i] * ref.fisher[j][j]) + 1e-3 * fisherScale))
          << "F(" << i << ", " << j << ") = " << F(i, j) << ", per pixel " << ref.fisher[i][j];
  const double logL = ComputeLogLikelihood(model, theta, sample.data());
  EXPECT_NEAR(logL, ref.logLikelihood, 1e-5 * (1 + std::abs(ref.logLikelihood)));

  // One estimator step against the step solved from the per-pixel sums.
  SquareMatrix<float, K> alpha, L;
  Vector<float, K> beta, step;
  for (int i = 0; i < K; ++i) {
    for (int j = 0; j < K; ++j) alpha(i, j) = float(ref.alpha[i][j]);
    alpha(i, i) *= 1.1f;
    beta[i] = float(ref.beta[i]);
  }
  ASSERT_TRUE(CholeskyDecompose(alpha, L));
  ASSERT_TRUE(CholeskySolve(L, beta, step));
  typename Model::Theta expected = theta;
  expected += step;
  model.ApplyLimits(expected);
  LevMarState<Model> state(theta, 0.1f);
  ASSERT_TRUE(LevMarStep(state, sample.data(), 0, model, 0.1f));
  const typename Model::Theta stepped = state.theta;
  for (int k = 0; k < K; ++k)
    EXPECT_NEAR(stepped[k], expected[k], 1e-4 * (std::abs(step[k]) + std::abs(theta[k]) * 1e-2))
        << "parameter " << k;
}

TEST(PixelBlocks, SymmetricGaussSumsMatchPerPixelSums) {
  std::mt19937 rng(11);
  for (int roisize : kRoiSizes) {
    SCOPED_TRACE(::testing::Message() << "roisize " << roisize);
    const Gauss2D_Model_XYIBg<float> model{1.3f, roisize};
    const float c = 0.5f * float(roisize - 1);
    const Vector<float, 4> truth{{c + 0.3f, c - 0.2f, 1500.0f, 6.0f}};
    const std::vector<float> sample = PoissonSample(ExpectedImage(model, truth), rng);
    const Vector<float, 4> theta{{c + 0.1f, c - 0.4f, 1300.0f, 5.0f}};
    ExpectBlockSumsMatchPerPixelSums(model, theta, sample);
    ExpectBlockSumsMatchPerPixelSums(PerPixelOnlyModel{model, roisize}, theta, sample);
  }
}

TEST(PixelBlocks, AstigmaticGaussSumsMatchPerPixelSums) {
  std::mt19937 rng(12);
  for (int roisize : kRoiSizes) {
    SCOPED_TRACE(::testing::Message() << "roisize " << roisize);
    const Gauss2D_Model_XYZIBg<float> model{roisize, TypicalCalibration()};
    const float c = 0.5f * float(roisize - 1);
    const Vector<float, 5> truth{{c + 0.3f, c - 0.2f, 0.1f, 1500.0f, 6.0f}};
    const std::vector<float> sample = PoissonSample(ExpectedImage(model, truth), rng);
    ExpectBlockSumsMatchPerPixelSums(model, {{c + 0.1f, c - 0.4f, 0.05f, 1300.0f, 5.0f}}, sample);
  }
}

TEST(PixelBlocks, IntensityBackgroundSumsMatchPerPixelSums) {
  std::mt19937 rng(13);
  for (int roisize : {2, 3, 7}) {  // lines of 4, 9 and 49 pixels
    SCOPED_TRACE(::testing::Message() << "roisize " << roisize);
    std::vector<float> psf(roisize * roisize);
    FillGaussPsfImage(psf.data(), roisize, 0.5f * float(roisize - 1), 0.4f * float(roisize), 1.3f);
    const Gauss2D_Model_IBg model{roisize, psf.data()};
    std::vector<float> mu(psf.size());
    ComputeExpectedValue(model, {{800.0f, 4.0f}}, mu.data());
    ExpectBlockSumsMatchPerPixelSums(model, {{600.0f, 3.0f}}, PoissonSample(mu, rng));
  }
}

}  // namespace
}  // namespace pinpoint
