// The structured-illumination model: its expected frames against an independent evaluation, the
// pattern of each frame, the reduction to the plain Gaussian, analytic derivatives against finite
// differences, and the limits.

#include "SilmTestSupport.h"

#include "psf/Gauss2DModel.h"
#include "silm/SilmModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace pinpoint {
namespace {

using testing::ExpectDerivativesMatchFiniteDifferences;
using testing::ExpectedImage;

// Checks the model's expected frames, derivatives, limits and convergence thresholds without
// running a fit. MakeModel builds the model for the first three from a pattern list, passing a
// pointer into the caller's vector, which the tests keep alive as long as the model. Frames are
// compared with a separate double precision reference and, for a pattern without modulation, with
// the plain Gaussian model; derivatives are compared with finite differences. Parameters are in
// the order x, y, intensity, background throughout.
template <typename T>
SILM_Model_XYIBg<T> MakeModel(const std::vector<SILM_Modulation>& patterns, int startPattern,
                              int numFrames, int roisize, T sigma, int rx = 0, int ry = 0) {
  // The values are positional, with sigma first, unlike the parameters above. The corner is
  // converted explicitly because braces do not allow an int variable to narrow to a floating-point
  // type.
  return {sigma, roisize, numFrames, int(patterns.size()), startPattern, patterns.data(),
          T(rx), T(ry),   nullptr};
}

// Frame f uses pattern (start + f) mod numPatterns; the phase includes the ROI corner.
TEST(SilmModel, FramesFollowThePatternCycleFromTheStartPattern) {
  // Distinct relative intensities, phases and directions, so a wrong pattern shows in every pixel.
  const std::vector<SILM_Modulation> patterns = {{1.1f, 0.0f, 0.8f, 0.3f, 0.20f},
                                                 {0.0f, 1.1f, 0.6f, 1.9f, 0.35f},
                                                 {0.7f, 0.7f, 0.9f, 4.0f, 0.15f},
                                                 {-0.9f, 0.4f, 0.5f, 5.1f, 0.30f}};
  const struct Case {
    int start, numFrames;
    // Written out as literals, so the test does not repeat the wrap it checks: start 3 with 3
    // frames gives 3, then 4 mod 4 = 0, then 1.
    std::vector<int> expectedPatterns;
  } cases[] = {
      {3, 3, {3, 0, 1}},
      {0, 4, {0, 1, 2, 3}},
      {1, 6, {1, 2, 3, 0, 1, 2}},
      {6, 2, {2, 3}},  // a start beyond the cycle wraps
  };
  const Vector<double, 4> theta{{4.3, 3.8, 1500.0, 12.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "start pattern " << c.start);
    const auto model = MakeModel<float>(patterns, c.start, c.numFrames, 9, 1.3f, 31, 57);
    const std::vector<float> mu = ExpectedImage(
        model, {{float(theta[0]), float(theta[1]), float(theta[2]), float(theta[3])}});
    const std::vector<double> reference =
        testing::ReferenceFrames(theta, patterns, c.expectedPatterns, 31, 57, 9, 1.3);
    // Has to stop the test on a mismatch, since the loop indexes both vectors by the size of the
    // first.
    ASSERT_EQ(mu.size(), reference.size());
    for (size_t p = 0; p < mu.size(); ++p)
      ASSERT_NEAR(mu[p], reference[p], 2e-5 * (1 + reference[p])) << "sample " << p;
  }
}

// With one pattern of depth 0 and relint 1 in one frame, the model is the (x, y, I, bg) Gaussian.
TEST(SilmModel, OnePlainPatternIsTheGaussian) {
  // Depth 0 has to cancel the direction, the phase and the ROI corner. All of these are nonzero
  // here, so any that still reached the result would make it differ from the Gaussian.
  const std::vector<SILM_Modulation> plain = {{0.8f, -1.3f, 0.0f, 0.7f, 1.0f}};
  const Vector<float, 4> thetas[] = {
      {{4.0f, 4.0f, 1000.0f, 0.0f}}, {{3.2f, 5.7f, 2000.0f, 10.0f}}, {{6.9f, 2.1f, 300.0f, 1.5f}}};
  const Gauss2D_Model_XYIBg<float> gauss{1.3f, 9};
  const auto silm = MakeModel<float>(plain, 0, 1, 9, 1.3f, 100, 200);
  for (const Vector<float, 4>& theta : thetas) {
    const std::vector<float> expected = ExpectedImage(gauss, theta);
    EXPECT_EQ(ExpectedImage(silm, theta).size(), expected.size());
    std::vector<Vector<float, 4>> gaussDerivatives;
    // The derivatives are stored in call order and looked up by sample number below, which relies
    // on the samples being visited as 0, 1, 2 and so on.
    ComputeDerivatives(gauss, theta, [&](int, float, const Vector<float, 4>& d) {
      gaussDerivatives.push_back(d);
    });
    ComputeDerivatives(silm, theta, [&](int p, float mu, const Vector<float, 4>& d) {
      EXPECT_FLOAT_EQ(mu, expected[p]);
      for (int k = 0; k < 4; ++k)
        EXPECT_FLOAT_EQ(d[k], gaussDerivatives[p][k]) << "parameter " << k;
    });
  }
}

struct DerivativeCase {
  const char* name;
  std::vector<SILM_Modulation> patterns;
  int start, numFrames, roisize, rx, ry;
  double sigma;
  Vector<double, 4> theta;
};

TEST(SilmModel, DerivativesMatchFiniteDifferences) {
  // The start patterns and frame counts cover one whole cycle, two cycles from a late start (3, 0,
  // 1, 2, twice), a partial second cycle (1, 0, 1) and a wrapped single cycle (2, 3, 0, 1).
  const DerivativeCase cases[] = {
      {"phase steps along x and y",
       testing::PhaseStepPatterns(3, 2.2f, 0.9f),
       0,
       6,
       9,
       0,
       0,
       1.3,
       {{4.2, 3.7, 2000.0, 12.0}}},
      {"two cycles from pattern 3",
       testing::PhaseStepPatterns(2, 1.4f, 0.7f),
       3,
       8,
       7,
       12,
       40,
       1.0,
       {{2.9, 4.4, 800.0, 4.0}}},
      {"oblique pattern, negative k",
       {{-0.9f, 0.6f, 0.95f, 2.0f, 0.5f}, {0.4f, -1.7f, 0.3f, 0.1f, 0.5f}},
       1,
       3,
       11,
       250,
       17,
       1.6,
       {{5.5, 6.1, 5000.0, 30.0}}},
      {"wider than the column tables",
       testing::PhaseStepPatterns(2, 1.9f, 0.8f),
       2,
       4,
       36,
       5,
       9,
       1.5,
       {{17.3, 18.8, 3000.0, 8.0}}},
  };
  for (const DerivativeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Evaluated in double, because in float the rounding error of a small difference between large
    // pixel values would swamp the derivative.
    ExpectDerivativesMatchFiniteDifferences(
        MakeModel<double>(c.patterns, c.start, c.numFrames, c.roisize, c.sigma, c.rx, c.ry),
        c.theta);
  }
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// For a 9 pixel ROI, x and y are held to 2 ... 8, intensity to at least 10 and background to at
// least 0. NaN ends at the upper bound for positions but at the lower one for intensity and
// background. Comparisons with NaN are false, so rewriting a clamp with its operands swapped can
// change that result. The last case shows that values exactly on a bound stay as they are.
TEST(SilmModel, LimitsIgnoreNaN) {
  const std::vector<SILM_Modulation> patterns = testing::PhaseStepPatterns(2, 1.0f, 0.5f);
  const auto model = MakeModel<float>(patterns, 0, 4, 9, 1.3f);
  const struct Case {
    Vector<float, 4> proposed, limited;
  } cases[] = {
      {{{0.5f, 4.0f, 3.0f, -1.0f}}, {{2.0f, 4.0f, 10.0f, 0.0f}}},
      {{{9.5f, 1.99f, 500.0f, 2.0f}}, {{8.0f, 2.0f, 500.0f, 2.0f}}},
      {{{kNaN, kNaN, kNaN, kNaN}}, {{8.0f, 8.0f, 10.0f, 0.0f}}},
      {{{2.0f, 8.0f, 10.0f, 0.0f}}, {{2.0f, 8.0f, 10.0f, 0.0f}}},
  };
  for (const Case& c : cases) {
    Vector<float, 4> t = c.proposed;
    model.ApplyLimits(t);
    // Exact equality also catches a NaN that gets through, since NaN equals nothing.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(t[k], c.limited[k]) << "component " << k;
  }
  // The thresholds are static and so do not depend on sigma, ROI size or patterns.
  const Vector<float, 4> thresholds = SILM_Model_XYIBg<float>::ConvergenceThresholds();
  const float expected[4] = {1e-5f, 1e-5f, 0.01f, 1e-4f};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(thresholds[k], expected[k]);
}

}  // namespace
}  // namespace pinpoint
