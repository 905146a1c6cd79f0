// The cubic-spline PSF: the coefficients interpolate their stack, the model's derivatives are its
// slopes, fits of its own images find the emitter from the model's starts (host and device alike),
// and calibrations or ROIs it cannot use are refused.

#include "DeviceTest.h"
#include "SplineTestSupport.h"

#include "psf/SplineModel.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace pinpoint {
namespace {

using testing::AstigmaticPupilSpline;
using testing::TestSpline;

struct PSFDeleter {
  void operator()(PSF* psf) const { PSF_Delete(psf); }
};
using PSFHandle = std::unique_ptr<PSF, PSFDeleter>;

TEST(SplineCoefficients, InterpolateTheStackSmoothly) {
  // A stack with structure along every axis: the spline passes through each sample, and is
  // continuous across voxel faces.
  const int sx = 5, sy = 7, sz = 4;
  std::vector<float> stack(sx * sy * sz);
  for (int k = 0; k < sz; ++k)
    for (int j = 0; j < sy; ++j)
      for (int i = 0; i < sx; ++i) stack[(k * sy + j) * sx + i] = std::sin(0.7f * i + 0.3f * j * j) + 0.5f * k * k - i * k;
  std::vector<float> c((sx - 1) * (sy - 1) * (sz - 1) * 64);
  ASSERT_EQ(Spline_ComputeCoefficients(stack.data(), sx, sy, sz, c.data()), 1);
  const SplineCalibration s{c.data(), sx - 1, sy - 1, sz - 1, 0, 1, 1};
  for (int k = 0; k < sz; ++k)
    for (int j = 0; j < sy; ++j)
      for (int i = 0; i < sx; ++i)
        EXPECT_NEAR(EvaluateSpline<double>(s, i, j, k).value, stack[(k * sy + j) * sx + i], 1e-5);
  const auto below = EvaluateSpline<double>(s, 2 - 1e-7, 2.3, 1.6);
  const auto above = EvaluateSpline<double>(s, 2 + 1e-7, 2.3, 1.6);
  EXPECT_NEAR(below.value, above.value, 1e-5);
  EXPECT_NEAR(below.du, above.du, 1e-4);  // C1 across the face
  EXPECT_EQ(EvaluateSpline<double>(s, -0.1, 2, 1).value, 0.0);  // nothing outside laterally
}

TEST(SplineModel, DerivativesAreTheSlopesOfTheExpectedValue) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  const TestSpline spline = AstigmaticPupilSpline(14, 2);
  PSFHandle psf(Spline_CreatePSF(&spline.calibration, 12, false));
  ASSERT_TRUE(psf) << GetLastErrorMessage();
  const std::vector<float> theta = {5.7f, 6.2f, 0.13f, 2000, 10};
  const int S = 144, K = 5;
  std::vector<float> deriv(K * S), ev(S);
  PSF_ComputeDerivatives(psf.get(), 1, theta.data(), nullptr, nullptr, deriv.data(), ev.data());
  const float steps[K] = {1e-3f, 1e-3f, 1e-4f, 0.5f, 0.01f};
  for (int k = 0; k < K; ++k) {
    std::vector<float> lo = theta, hi = theta, evLo(S), evHi(S);
    lo[k] -= steps[k], hi[k] += steps[k];
    PSF_ComputeExpectedValue(psf.get(), 1, lo.data(), nullptr, nullptr, evLo.data());
    PSF_ComputeExpectedValue(psf.get(), 1, hi.data(), nullptr, nullptr, evHi.data());
    double maxSlope = 0;
    for (int p = 0; p < S; ++p) maxSlope = std::max(maxSlope, std::abs(double(deriv[k * S + p])));
    for (int p = 0; p < S; ++p)
      EXPECT_NEAR(deriv[k * S + p], (evHi[p] - evLo[p]) / (2 * steps[k]), 2e-2 * maxSlope) << k << " " << p;
  }
}

TEST(SplineModel, FitsFindTheEmitterFromTheModelStartsOnHostAndDevice) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  // Noise-free images of the spline at z across the range, fitted without a start: the best of
  // the three z starts is the truth, on both paths, with the same records.
  const TestSpline spline = AstigmaticPupilSpline();
  const int roisize = 14, S = roisize * roisize, K = 5;
  std::vector<float> truth;
  for (float z = -0.55f; z <= 0.55f; z += 0.1f) truth.insert(truth.end(), {6.7f, 7.2f, z, 3000, 5});
  const int n = int(truth.size()) / K;
  PSFHandle host(Spline_CreatePSF(&spline.calibration, roisize, false));
  PSFHandle device(Spline_CreatePSF(&spline.calibration, roisize, true));
  ASSERT_TRUE(host && device) << GetLastErrorMessage();
  std::vector<float> images(size_t(n) * S);
  PSF_ComputeExpectedValue(host.get(), n, truth.data(), nullptr, nullptr, images.data());
  struct Record {
    EstimationResult5 r;
    int32_t status;
  };
  std::vector<Record> a(n), b(n);
  PSF_ComputeMLEResults(host.get(), n, images.data(), nullptr, nullptr, nullptr, 100, 0.1f, a.data(), nullptr, 0);
  PSF_ComputeMLEResults(device.get(), n, images.data(), nullptr, nullptr, nullptr, 100, 0.1f, b.data(), nullptr, 0);
  ASSERT_STREQ(GetLastErrorMessage(), "");
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(truth[i * K + 2]);
    EXPECT_EQ(a[i].status, FitStatus_Converged);
    EXPECT_NEAR(a[i].r.estimate[0], truth[i * K], 2e-3);
    EXPECT_NEAR(a[i].r.estimate[1], truth[i * K + 1], 2e-3);
    EXPECT_NEAR(a[i].r.estimate[2], truth[i * K + 2], 2e-3);
    EXPECT_NEAR(a[i].r.estimate[3], 3000, 3);
    EXPECT_TRUE(std::isfinite(a[i].r.crlb[2]) && a[i].r.crlb[2] > 0);
    for (int k = 0; k < K; ++k) EXPECT_FLOAT_EQ(a[i].r.estimate[k], b[i].r.estimate[k]);
    EXPECT_FLOAT_EQ(a[i].r.logLikelihood, b[i].r.logLikelihood);
  }
}

TEST(SplineModel, FitsHeldOnAZBoundSettleThere) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  // Spots beyond the z range of a spline (images of the same PSF's spline over a wider range):
  // the best fit lies on the nearer bound of z, and the fit must settle there, its other
  // parameters converging within the few steps of an interior fit (5 to 10 for these noise-free
  // spots), instead of creeping along the bound (40 to 50 steps here, more in noisy spots).
  const TestSpline wide = AstigmaticPupilSpline(14, 1, 700), narrow = AstigmaticPupilSpline(14, 1, 300);
  const int roisize = 14, S = roisize * roisize, K = 5, maxIterations = 100;
  const float zs[] = {-0.6f, -0.45f, 0.45f, 0.6f};
  std::vector<float> truth;
  for (float z : zs) truth.insert(truth.end(), {6.7f, 7.2f, z, 3000, 5});
  const int n = int(truth.size()) / K;
  PSFHandle source(Spline_CreatePSF(&wide.calibration, roisize, false));
  PSFHandle fitter(Spline_CreatePSF(&narrow.calibration, roisize, false));
  ASSERT_TRUE(source && fitter) << GetLastErrorMessage();
  std::vector<float> images(size_t(n) * S);
  PSF_ComputeExpectedValue(source.get(), n, truth.data(), nullptr, nullptr, images.data());
  struct Record {
    EstimationResult5 r;
    int32_t status;
  };
  std::vector<Record> fits(n);
  PSF_ComputeMLEResults(fitter.get(), n, images.data(), nullptr, nullptr, nullptr, maxIterations, 0.1f, fits.data(), nullptr, 0);
  ASSERT_STREQ(GetLastErrorMessage(), "");
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(zs[i]);
    EXPECT_EQ(fits[i].status, FitStatus_AtLimit);
    EXPECT_NEAR(fits[i].r.estimate[2], zs[i] < 0 ? -0.3f : 0.3f, 1e-3);
    EXPECT_LE(fits[i].r.iterations, 20);
  }
}

TEST(SplineModel, RefusesCalibrationsAndRoisItCannotUse) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  TestSpline spline = AstigmaticPupilSpline(10, 1, 200);
  struct Case {
    const char* name;
    void (*edit)(SplineCalibration&, std::vector<float>&);
    int roisize;
    const char* message;
  };
  const Case cases[] = {
      {"ROI beyond the spline", [](SplineCalibration&, std::vector<float>&) {}, 11, "within the spline's ROI"},
      {"NaN coefficient", [](SplineCalibration&, std::vector<float>& c) { c[64 * 7 + 3] = NAN; }, 8, "voxel 7"},
      {"odd voxels", [](SplineCalibration& s, std::vector<float>&) { s.nx = 9; }, 8, "nx and ny even"},
      {"no samples per pixel", [](SplineCalibration& s, std::vector<float>&) { s.samplesPerPixel = 0; }, 8, "samplesPerPixel"},
      {"zero z step", [](SplineCalibration& s, std::vector<float>&) { s.zStep = 0; }, 8, "zStep"},
      {"no coefficients", [](SplineCalibration& s, std::vector<float>&) { s.coefficients = nullptr; }, 8, "null"},
  };
  for (const Case& c : cases) {
    TestSpline copy = spline;
    copy.calibration.coefficients = copy.coefficients.data();
    c.edit(copy.calibration, copy.coefficients);
    ClearLastError();
    EXPECT_EQ(Spline_CreatePSF(&copy.calibration, c.roisize, false), nullptr) << c.name;
    EXPECT_NE(std::string(GetLastErrorMessage()).find(c.message), std::string::npos)
        << c.name << ": " << GetLastErrorMessage();
  }
  const float stack[12] = {};
  float out[64];
  EXPECT_EQ(Spline_ComputeCoefficients(stack, 2, 3, 2, out), 0);
  EXPECT_NE(std::string(GetLastErrorMessage()).find("odd"), std::string::npos);
  ClearLastError();
}

}  // namespace
}  // namespace pinpoint
