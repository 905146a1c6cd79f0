// The spline fit on data it did not make: Poisson images of the pupil-function PSF (emitters at
// random sub-pixel positions), fitted with the spline of the same PSF's noise-free bead stack
// (emitter on a pixel centre, 50 nm planes, 4 samples per pixel). At 2000 photons and background 10 over z in
// [-500, 500] nm, the fits must reach their Cramer-Rao bounds and hold z unbiased.
//
// Tolerances: with n fits per z, the sample std's relative error is about 1 / sqrt(2 n) (4 % for
// n = 300), so a fit at its bound passes std / CRLB <= 1.1 by more than two of those; the bias of
// z is measured to CRLB_z / sqrt(n) (about 1.5 nm here), so 5 nm is three of them.

#include "DeviceTest.h"
#include "SplineTestSupport.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace pinpoint {
namespace {

struct FitRecord {
  EstimationResult5 r;
  int32_t status;
};

TEST(SplineAccuracy, ReachesTheBoundsWithoutZBiasOnPupilData) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  const testing::TestSpline spline = testing::AstigmaticPupilSpline(16, 4, 700, 70);
  const int roisize = 13, S = roisize * roisize, perZ = 300;
  const float photons = 2000, bg = 10;
  PupilPSFParams p;
  PupilPSF_DefaultParams(&p);
  p.roisize = roisize, p.astigmatism = 70, p.oversample = 2, p.gridSize = 256;  // a field of 12.8 um, as the spline's stack
  PupilPSF* pupil = PupilPSF_Create(&p);
  PSF* fit = Spline_CreatePSF(&spline.calibration, roisize, false);
  ASSERT_TRUE(pupil && fit) << GetLastErrorMessage();
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> offset(-0.5f, 0.5f);
  for (float zNm = -500; zNm <= 500; zNm += 100) {
    SCOPED_TRACE(zNm);
    std::vector<float> xyz;
    for (int i = 0; i < perZ; ++i) xyz.insert(xyz.end(), {6 + offset(rng), 6 + offset(rng), zNm});
    std::vector<float> images(size_t(perZ) * S);
    ASSERT_EQ(PupilPSF_Compute(pupil, perZ, xyz.data(), images.data(), 0), 1);
    for (float& v : images) v = float(std::poisson_distribution<int>(photons * v + bg)(rng));
    std::vector<FitRecord> results(perZ);
    PSF_ComputeMLEResults(fit, perZ, images.data(), nullptr, nullptr, nullptr, 100, 0.1f, results.data(), nullptr, 0);
    double sum[3] = {}, sq[3] = {}, crlb[3] = {};
    int n = 0;
    for (int i = 0; i < perZ; ++i) {
      const FitRecord& f = results[i];
      if (f.status != FitStatus_Converged) continue;
      ++n;
      const double err[3] = {f.r.estimate[0] - xyz[3 * i], f.r.estimate[1] - xyz[3 * i + 1],
                             1000.0 * f.r.estimate[2] - zNm};
      const double bound[3] = {f.r.crlb[0], f.r.crlb[1], 1000.0 * f.r.crlb[2]};
      for (int k = 0; k < 3; ++k) sum[k] += err[k], sq[k] += err[k] * err[k], crlb[k] += bound[k];
    }
    ASSERT_GE(n, perZ * 95 / 100);
    for (int k = 0; k < 3; ++k) {
      const double mean = sum[k] / n, sd = std::sqrt(sq[k] / n - mean * mean);
      EXPECT_LE(sd / (crlb[k] / n), 1.1) << "parameter " << k << " bias " << mean;
    }
    EXPECT_LE(std::abs(sum[2] / n), 5.0) << "z bias, nm";
  }
  PSF_Delete(fit);
  PupilPSF_Destroy(pupil);
}

}  // namespace
}  // namespace pinpoint
