#pragma once
// Splines for the tests: the tricubic spline of a pupil-function PSF's z-stack (a bead stack
// without noise), and its coefficients kept alive with the calibration that points at them.

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <vector>

namespace pinpoint::testing {

struct TestSpline {
  std::vector<float> coefficients;
  SplineCalibration calibration;
};

// The pupil PSF of pupil.h's defaults with `astigmatism` nm RMS, `samples` pixels a side (odd),
// emitter on the middle pixel, planes from zFrom to zTo nm every zStep nm; S holds each pixel's
// fraction of the light.
inline std::vector<float> PupilStack(float astigmatism, int samples, float zFrom, float zTo,
                                     float zStep, int* planes) {
  PupilPSFParams p;
  PupilPSF_DefaultParams(&p);
  p.roisize = samples;
  p.astigmatism = astigmatism;
  while (p.gridSize < 2 * samples * p.oversample) p.gridSize *= 2;
  PupilPSF* psf = PupilPSF_Create(&p);
  EXPECT_NE(psf, nullptr) << GetLastErrorMessage();
  std::vector<float> xyz;
  for (float z = zFrom; z <= zTo + 1e-3f; z += zStep)
    xyz.insert(xyz.end(), {float(samples / 2), float(samples / 2), z});
  *planes = int(xyz.size() / 3);
  std::vector<float> stack(size_t(*planes) * samples * samples);
  EXPECT_EQ(PupilPSF_Compute(psf, *planes, xyz.data(), stack.data(), 0), 1) << GetLastErrorMessage();
  PupilPSF_Destroy(psf);
  return stack;
}

inline TestSpline SplineOf(const std::vector<float>& stack, int samples, int planes, float zStartUm,
                           float zStepUm) {
  TestSpline s;
  s.coefficients.resize(size_t(samples - 1) * (samples - 1) * (planes - 1) * 64);
  EXPECT_EQ(Spline_ComputeCoefficients(stack.data(), samples, samples, planes, s.coefficients.data()), 1)
      << GetLastErrorMessage();
  s.calibration = {s.coefficients.data(), samples - 1, samples - 1, planes - 1, zStartUm, zStepUm};
  return s;
}

// The spline of the astigmatic pupil PSF over [-zRange, zRange] nm in 50 nm planes.
inline TestSpline AstigmaticPupilSpline(int samples = 21, float zRange = 700, float astigmatism = 70) {
  int planes = 0;
  const std::vector<float> stack = PupilStack(astigmatism, samples, -zRange, zRange, 50, &planes);
  return SplineOf(stack, samples, planes, -zRange / 1000, 0.05f);
}

}  // namespace pinpoint::testing
