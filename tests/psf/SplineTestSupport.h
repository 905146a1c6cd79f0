#pragma once
// Splines for the tests: the tricubic spline of a pupil-function PSF's z-stack (a bead stack
// without noise), and its coefficients kept alive with the calibration that points at them.

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace pinpoint::testing {

// The period of the computed pupil fields of the tests, nm.
constexpr float kFieldNm = 12800;

struct TestSpline {
  std::vector<float> coefficients;
  SplineCalibration calibration;
};

// The bead stack of the pupil PSF of pupil.h's defaults with `astigmatism` nm RMS for a spline of
// `pixels` camera pixels a side at f samples per pixel (pixels * f + 1 samples a side), planes from
// -zRange to zRange nm every 50 nm: sample (i, j) is the light of a camera pixel centred
// (i - pixels f / 2) / f pixels from the emitter. The PSF is computed on pixels of 1 / f camera
// pixel, and each sample sums the f x f of them that make up its camera pixel.
inline std::vector<float> PupilBeadStack(float astigmatism, int pixels, int f, float zRange, int* planes) {
  PupilPSFParams p;
  PupilPSF_DefaultParams(&p);
  const int samples = pixels * f + 1, fine = samples + f;
  p.pixelSize /= float(f);
  p.oversample = std::max(1, 4 / f);  // samples of 25 nm
  p.roisize = fine;
  p.astigmatism = astigmatism;
  // The field repeats every gridSize samples: 12.8 um keep the tails of defocused spots (at high NA
  // they spread microns) from folding back into the stack.
  while (p.gridSize < 2 * fine * p.oversample || p.gridSize * p.pixelSize / p.oversample < kFieldNm)
    p.gridSize *= 2;
  PupilPSF* psf = PupilPSF_Create(&p);
  EXPECT_NE(psf, nullptr) << GetLastErrorMessage();
  // Fine pixel boundaries must fall on camera pixel boundaries: the emitter sits on a fine pixel
  // centre for odd f, on a corner for even f.
  const float centre = float(fine / 2) - (f % 2 == 0 ? 0.5f : 0.0f);
  std::vector<float> xyz;
  for (float z = -zRange; z <= zRange + 1e-3f; z += 50) xyz.insert(xyz.end(), {centre, centre, z});
  *planes = int(xyz.size() / 3);
  std::vector<float> images(size_t(*planes) * fine * fine);
  EXPECT_EQ(PupilPSF_Compute(psf, *planes, xyz.data(), images.data(), 0), 1) << GetLastErrorMessage();
  PupilPSF_Destroy(psf);
  // Camera pixel of sample i spans fine pixels first(i) ... first(i) + f - 1.
  const int first0 = int(std::lround(centre - float(pixels * f / 2) - 0.5f * float(f) + 0.5f));
  std::vector<float> stack(size_t(*planes) * samples * samples);
  for (int k = 0; k < *planes; ++k)
    for (int j = 0; j < samples; ++j)
      for (int i = 0; i < samples; ++i) {
        double sum = 0;
        for (int b = 0; b < f; ++b)
          for (int a = 0; a < f; ++a) sum += images[(size_t(k) * fine + first0 + j + b) * fine + first0 + i + a];
        stack[(size_t(k) * samples + j) * samples + i] = float(sum);
      }
  return stack;
}

inline TestSpline SplineOf(const std::vector<float>& stack, int samples, int planes, float zStartUm,
                           float zStepUm, int f) {
  TestSpline s;
  s.coefficients.resize(size_t(samples - 1) * (samples - 1) * (planes - 1) * 64);
  EXPECT_EQ(Spline_ComputeCoefficients(stack.data(), samples, samples, planes, s.coefficients.data()), 1)
      << GetLastErrorMessage();
  s.calibration = {s.coefficients.data(), samples - 1, samples - 1, planes - 1, zStartUm, zStepUm, f};
  return s;
}

// The spline of the astigmatic pupil PSF over [-zRange, zRange] nm in 50 nm planes.
inline TestSpline AstigmaticPupilSpline(int pixels = 20, int f = 1, float zRange = 700,
                                        float astigmatism = 70) {
  int planes = 0;
  const std::vector<float> stack = PupilBeadStack(astigmatism, pixels, f, zRange, &planes);
  return SplineOf(stack, pixels * f + 1, planes, -zRange / 1000, 0.05f, f);
}

}  // namespace pinpoint::testing
