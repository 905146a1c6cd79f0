// Gaussian model values, analytic derivatives, initial estimates and limits.

#include "PsfTestSupport.h"

#include "psf/Gauss2DModel.h"
#include "psf/Gauss2DSigmaModel.h"
#include "psf/Gauss3DModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace pinpoint {
namespace {

using testing::ExpectDerivativesMatchFiniteDifferences;
using testing::ExpectedImage;
using testing::TypicalCalibration;

TEST(Gauss2DModel, CentredSpotIsSymmetricAndLosesOnlyTheTails) {
  const Gauss2D_Model_XYIBg<float> model{1.0f, 9};
  const std::vector<float> mu = ExpectedImage(model, {{4.0f, 4.0f, 1000.0f, 0.0f}});
  for (int r = 0; r < 9; ++r)
    for (int c = 0; c < 9; ++c) {
      const float v = mu[r * 9 + c];
      EXPECT_FLOAT_EQ(v, mu[(8 - r) * 9 + c]);
      EXPECT_FLOAT_EQ(v, mu[r * 9 + (8 - c)]);
      EXPECT_FLOAT_EQ(v, mu[c * 9 + r]);
    }
  const double sum = std::accumulate(mu.begin(), mu.end(), 0.0);
  const double inside = std::erf(4.5 / std::sqrt(2.0));  // fraction of one axis inside the ROI
  EXPECT_LT(sum, 1000.0);
  EXPECT_NEAR(sum, 1000.0 * inside * inside, 1e-3);
}

TEST(Gauss2DModel, CentrePixelHoldsTheCentralFraction) {
  const float expected = 1000.0f * std::pow(std::erf(0.5f / std::sqrt(2.0f)), 2.0f);
  EXPECT_NEAR(expected, 146.6f, 0.1f);
  const Gauss2D_Model_XYIBg<float> withBg{1.0f, 7};
  EXPECT_NEAR(ExpectedImage(withBg, {{3.0f, 3.0f, 1000.0f, 5.0f}})[3 * 7 + 3], expected + 5.0f,
              1e-3f);
  const Gauss2D_Model_XYI<float> givenBg{1.0f, 5.0f, 7};
  EXPECT_NEAR(ExpectedImage(givenBg, {{3.0f, 3.0f, 1000.0f}})[3 * 7 + 3], expected + 5.0f, 1e-3f);
}

// The derivative callback's mu is the expected image; dmu/dbg is 1 and dmu/dI is (mu - bg) / I.
TEST(Gauss2DModel, DerivativeCallbackAgreesWithExpectedValue) {
  const Gauss2D_Model_XYIBg<float> model{1.3f, 9};
  const Vector<float, 4> theta{{3.7f, 4.4f, 800.0f, 3.0f}};
  const std::vector<float> mu = ExpectedImage(model, theta);
  int visited = 0;
  ComputeDerivatives(model, theta, [&](int p, float value, const Vector<float, 4>& d) {
    EXPECT_EQ(p, visited++) << "pixels must come in row-major order";
    // Same formula; with a compile-time theta the compiler may fold one path's erf calls
    // (correctly rounded) and not the other's, so allow a few ulps.
    EXPECT_FLOAT_EQ(value, mu[p]);
    EXPECT_EQ(d[3], 1.0f);
    EXPECT_NEAR(d[2], (value - theta[3]) / theta[2], 1e-7f);
  });
  EXPECT_EQ(visited, 81);
}

struct Theta2DCase {
  double sigma;
  int roisize;
  double x, y, I, bg;
};

TEST(Gauss2DModel, DerivativesMatchFiniteDifferences) {
  const Theta2DCase cases[] = {
      {1.0, 9, 4.0, 4.0, 1000.0, 0.0},  {1.3, 9, 3.2, 5.7, 2000.0, 10.0},
      {0.7, 7, 2.5, 2.5, 150.0, 1.0},   {2.0, 11, 8.9, 1.1, 5000.0, 50.0},
      {1.5, 40, 17.3, 22.6, 900.0, 2.0},  // wider than the column cache
  };
  for (const Theta2DCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "sigma " << c.sigma << " roisize " << c.roisize << " at ("
                                      << c.x << ", " << c.y << ")");
    ExpectDerivativesMatchFiniteDifferences(Gauss2D_Model_XYIBg<double>{c.sigma, c.roisize},
                                            {{c.x, c.y, c.I, c.bg}});
    ExpectDerivativesMatchFiniteDifferences(Gauss2D_Model_XYI<double>{c.sigma, c.bg, c.roisize},
                                            {{c.x, c.y, c.I}});
    // The free-width model at the same width: the initial width plays no part in the values.
    ExpectDerivativesMatchFiniteDifferences(Gauss2D_Model_XYIBgSigma<double>{1.0, c.roisize},
                                            {{c.x, c.y, c.I, c.bg, c.sigma}});
  }
}

// The free-width model is the XYIBg Gaussian at the width it is given in theta, whatever width its
// fits start from.
TEST(Gauss2DSigmaModel, ExpectedValueIsTheGaussianOfThetasWidth) {
  const Vector<float, 5> theta{{3.7f, 4.4f, 800.0f, 3.0f, 1.7f}};
  const std::vector<float> fixedWidth =
      ExpectedImage(Gauss2D_Model_XYIBg<float>{1.7f, 9}, {{3.7f, 4.4f, 800.0f, 3.0f}});
  for (float initialSigma : {1.0f, 1.7f, 3.0f})
    EXPECT_EQ(ExpectedImage(Gauss2D_Model_XYIBgSigma<float>{initialSigma, 9}, theta), fixedWidth);
}

TEST(Gauss3DModel, DerivativesMatchFiniteDifferences) {
  Gauss3D_Calibration cubic = TypicalCalibration();
  cubic.x.A = 0.4f;
  cubic.y.A = -0.3f;
  struct Case {
    Gauss3D_Calibration calib;
    int roisize;
    Vector<double, 5> theta;
  } cases[] = {
      {TypicalCalibration(), 9, {{4.0, 4.0, 0.0, 1000.0, 5.0}}},
      {TypicalCalibration(), 9, {{3.6, 4.8, 0.21, 2000.0, 10.0}}},
      {TypicalCalibration(), 11, {{5.5, 4.2, -0.27, 500.0, 1.0}}},
      {cubic, 9, {{4.3, 3.9, 0.12, 1500.0, 3.0}}},
      {cubic, 36, {{17.0, 18.2, -0.1, 1500.0, 3.0}}},  // wider than the column cache
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "roisize " << c.roisize << " z " << c.theta[2]);
    ExpectDerivativesMatchFiniteDifferences(Gauss2D_Model_XYZIBg<double>{c.roisize, c.calib},
                                            c.theta);
  }
}

TEST(Gauss3DModel, WidthCurves) {
  Gauss3D_Calibration calib;
  calib.x = {1.2f, 0.0f, 0.4f, 0.0f};
  calib.y = {1.5f, 0.0f, 0.4f, 0.0f};
  const AxisWidth<float> wx = ComputeAxisWidth(calib.x, 0.0f), wy = ComputeAxisWidth(calib.y, 0.0f);
  EXPECT_EQ(wx.sigma, 1.2f);
  EXPECT_EQ(wy.sigma, 1.5f);
  EXPECT_EQ(wx.dSigmaDz, 0.0f);
  EXPECT_EQ(wy.dSigmaDz, 0.0f);
  // In focus of both axes the spot carries no first-order z information.
  const Gauss2D_Model_XYZIBg<float> model{9, calib};
  ComputeDerivatives(model, {{4.2f, 3.7f, 0.0f, 1000.0f, 2.0f}},
                     [&](int, float, const Vector<float, 5>& d) { EXPECT_EQ(d[2], 0.0f); });

  // Foci at -0.2 and +0.2 with equal widths and depths: the curves mirror each other.
  calib.x = {1.3f, -0.2f, 0.35f, 0.0f};
  calib.y = {1.3f, 0.2f, 0.35f, 0.0f};
  for (float z : {-0.3f, -0.1f, 0.05f, 0.25f})
    EXPECT_FLOAT_EQ(ComputeAxisWidth(calib.x, z).sigma, ComputeAxisWidth(calib.y, -z).sigma);

  // The cubic term is divided by d^2: at dz = d the radicand is 1 + 1 + A d.
  calib.x = {1.0f, 0.0f, 0.5f, 0.8f};
  EXPECT_FLOAT_EQ(ComputeAxisWidth(calib.x, 0.5f).sigma, std::sqrt(2.0f + 0.8f * 0.5f));
}

TEST(ModelInitialEstimate, UniformSample) {
  const std::vector<float> uniform(64, 2.0f);
  const Vector<float, 4> xyibg = Gauss2D_Model_XYIBg<float>{1.0f, 8}.ComputeInitialEstimate(
      uniform.data());
  EXPECT_FLOAT_EQ(xyibg[0], 3.5f);
  EXPECT_FLOAT_EQ(xyibg[1], 3.5f);
  EXPECT_FLOAT_EQ(xyibg[2], 115.2f);
  EXPECT_FLOAT_EQ(xyibg[3], 0.2f);

  const Vector<float, 3> xyi =
      Gauss2D_Model_XYI<float>{1.0f, 0.0f, 8}.ComputeInitialEstimate(uniform.data());
  EXPECT_FLOAT_EQ(xyi[2], 128.0f);

  const Gauss2D_Model_XYZIBg<float> model3d{8, TypicalCalibration()};
  for (int start : {0, 1}) {
    const Vector<float, 5> t = model3d.ComputeInitialEstimate(uniform.data(), start);
    EXPECT_FLOAT_EQ(t[0], 3.5f);
    EXPECT_FLOAT_EQ(t[1], 3.5f);
    EXPECT_FLOAT_EQ(t[2], start == 0 ? -0.3f : 0.3f);
    EXPECT_FLOAT_EQ(t[3], 0.0f);
    EXPECT_FLOAT_EQ(t[4], 2.0f);
  }
}

// The free-width start is the 3D model's centroid, background and intensity, at the PSF's initial
// width.
TEST(ModelInitialEstimate, FreeWidthStartsLikeThe3DModelAtTheInitialWidth) {
  std::vector<float> sample(25, 3.0f);
  sample[1 * 5 + 3] = 21.0f;
  sample[2 * 5 + 2] = 40.0f;
  sample[4 * 5 + 0] = -1.0f;
  const Vector<float, 5> t3 =
      Gauss2D_Model_XYZIBg<float>{5, TypicalCalibration()}.ComputeInitialEstimate(sample.data(), 0);
  const Vector<float, 5> t = Gauss2D_Model_XYIBgSigma<float>{1.6f, 5}.ComputeInitialEstimate(
      sample.data());
  EXPECT_EQ(t[0], t3[0]);
  EXPECT_EQ(t[1], t3[1]);
  EXPECT_EQ(t[2], t3[3]);
  EXPECT_EQ(t[3], t3[4]);
  EXPECT_EQ(t[4], 1.6f);
  EXPECT_FLOAT_EQ(t[3], (15 * 3.0f - 1.0f) / 16);  // the edge mean
}

TEST(ModelInitialEstimate, CentroidUsesRawValues) {
  std::vector<float> sample(25, 1.0f);
  sample[1 * 5 + 3] = 21.0f;  // (c, r) = (3, 1)
  sample[4 * 5 + 0] = -1.0f;  // negative values count as they are
  const float sum = 25.0f + 20.0f - 2.0f;
  const float cx = (50.0f + 3 * 20.0f - 0 * 2.0f) / sum;  // the ones contribute 5 * (0 + ... + 4)
  const float cy = (50.0f + 1 * 20.0f - 4 * 2.0f) / sum;
  const Vector<float, 4> t = Gauss2D_Model_XYIBg<float>{1.0f, 5}.ComputeInitialEstimate(sample.data());
  EXPECT_FLOAT_EQ(t[0], cx);
  EXPECT_FLOAT_EQ(t[1], cy);
  EXPECT_FLOAT_EQ(t[2], 0.9f * sum);
  const Vector<float, 5> t3 =
      Gauss2D_Model_XYZIBg<float>{5, TypicalCalibration()}.ComputeInitialEstimate(sample.data(), 1);
  EXPECT_FLOAT_EQ(t3[0], cx);
  EXPECT_FLOAT_EQ(t3[1], cy);
}

// The 3D background start is the mean of the edge pixels, but at least 0.1 sum / roisize^2; the
// intensity start is what the background leaves of the sum.
TEST(ModelInitialEstimate, Gauss3DBackgroundIsTheEdgeMeanAboveAFloor) {
  struct Case {
    const char* name;
    float edge, interior, centre;  // 5 x 5 ROI: 16 edge pixels, 8 interior ones around the centre
    float expectedBg;
  };
  const Case cases[] = {
      {"edges above the interior, not its smallest pixel", 3.0f, 1.0f, 21.0f, 3.0f},
      {"dark edges: the floor", 0.0f, 0.0f, 20.0f, 0.1f * 20.0f / 25.0f},
      {"negative edges of calibrated data: the floor", -1.0f, 0.0f, 40.0f, 0.1f * 24.0f / 25.0f},
      {"uniform", 2.0f, 2.0f, 2.0f, 2.0f},
  };
  const Gauss2D_Model_XYZIBg<float> model{5, TypicalCalibration()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> sample(25, c.edge);
    for (int r = 1; r < 4; ++r)
      for (int col = 1; col < 4; ++col) sample[r * 5 + col] = c.interior;
    sample[2 * 5 + 2] = c.centre;
    const float sum = 16 * c.edge + 8 * c.interior + c.centre;
    for (int start : {0, 1}) {
      const Vector<float, 5> t = model.ComputeInitialEstimate(sample.data(), start);
      EXPECT_FLOAT_EQ(t[4], c.expectedBg);
      EXPECT_FLOAT_EQ(t[3], sum - 25 * c.expectedBg);
    }
  }
  // One of the edge pixels lower than the rest moves the mean, not the whole start.
  std::vector<float> sample(25, 1.0f);
  sample[4 * 5 + 0] = -1.0f;
  EXPECT_FLOAT_EQ(model.ComputeInitialEstimate(sample.data(), 0)[4], 14.0f / 16.0f);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

template <int K>
void ExpectVectorEq(const Vector<float, K>& actual, const Vector<float, K>& expected) {
  for (int k = 0; k < K; ++k) {
    if (std::isnan(expected[k]))
      EXPECT_TRUE(std::isnan(actual[k])) << "component " << k;
    else
      EXPECT_EQ(actual[k], expected[k]) << "component " << k;
  }
}

TEST(ModelLimits, Gauss2D) {
  const Gauss2D_Model_XYIBg<float> model{1.0f, 9};
  struct Case {
    Vector<float, 4> proposed, limited;
  } cases[] = {
      {{{0.5f, 4.0f, 3.0f, -1.0f}}, {{2.0f, 4.0f, 10.0f, 0.0f}}},
      {{{9.5f, 1.99f, 500.0f, 2.0f}}, {{8.0f, 2.0f, 500.0f, 2.0f}}},
      {{{kNaN, 3.0f, kNaN, kNaN}}, {{8.0f, 3.0f, kNaN, kNaN}}},  // NaN I and bg pass unchanged
      {{{2.0f, 8.0f, 10.0f, 0.0f}}, {{2.0f, 8.0f, 10.0f, 0.0f}}},
  };
  for (const Case& c : cases) {
    Vector<float, 4> t = c.proposed;
    model.ApplyLimits(t);
    ExpectVectorEq(t, c.limited);
    Vector<float, 3> xyi{{c.proposed[0], c.proposed[1], c.proposed[2]}};
    Gauss2D_Model_XYI<float>{1.0f, 0.0f, 9}.ApplyLimits(xyi);
    ExpectVectorEq(xyi, {{c.limited[0], c.limited[1], c.limited[2]}});
  }
}

// The width stays within [0.3, roisize / 2]; a width on either bound is a coordinate limit.
TEST(ModelLimits, Gauss2DSigma) {
  const Gauss2D_Model_XYIBgSigma<float> model{1.3f, 9};
  struct Case {
    Vector<float, 5> proposed, limited;
    bool atLimit;
  } cases[] = {
      {{{4.0f, 4.5f, 500.0f, 2.0f, 1.3f}}, {{4.0f, 4.5f, 500.0f, 2.0f, 1.3f}}, false},
      {{{4.0f, 4.5f, 3.0f, -1.0f, 0.1f}}, {{4.0f, 4.5f, 10.0f, 0.0f, 0.3f}}, true},
      {{{4.0f, 4.5f, 500.0f, 2.0f, -2.0f}}, {{4.0f, 4.5f, 500.0f, 2.0f, 0.3f}}, true},
      {{{4.0f, 4.5f, 500.0f, 2.0f, 7.0f}}, {{4.0f, 4.5f, 500.0f, 2.0f, 4.5f}}, true},
      {{{4.0f, 4.5f, 500.0f, 2.0f, kNaN}}, {{4.0f, 4.5f, 500.0f, 2.0f, 4.5f}}, true},
      {{{0.5f, 4.5f, 500.0f, 2.0f, 1.3f}}, {{2.0f, 4.5f, 500.0f, 2.0f, 1.3f}}, true},
      {{{4.0f, 4.5f, 500.0f, 2.0f, 0.31f}}, {{4.0f, 4.5f, 500.0f, 2.0f, 0.31f}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "proposed sigma " << c.proposed[4]);
    Vector<float, 5> t = c.proposed;
    model.ApplyLimits(t);
    ExpectVectorEq(t, c.limited);
    EXPECT_EQ(model.AtCoordinateLimit(t), c.atLimit);
  }
}

TEST(ModelLimits, Gauss3D) {
  const Gauss2D_Model_XYZIBg<float> model{9, TypicalCalibration()};
  struct Case {
    Vector<float, 5> proposed, limited;
  } cases[] = {
      {{{0.5f, 4.0f, 0.5f, 3.0f, -1.0f}}, {{2.0f, 4.0f, 0.3f, 10.0f, 0.0f}}},
      {{{4.0f, 12.0f, -0.7f, 100.0f, 1.0f}}, {{4.0f, 8.0f, -0.3f, 100.0f, 1.0f}}},
      {{{kNaN, kNaN, kNaN, kNaN, kNaN}}, {{8.0f, 8.0f, 0.3f, 10.0f, 0.0f}}},
  };
  for (const Case& c : cases) {
    Vector<float, 5> t = c.proposed;
    model.ApplyLimits(t);
    ExpectVectorEq(t, c.limited);
  }
}

}  // namespace
}  // namespace pinpoint
