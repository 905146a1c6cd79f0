#pragma once
// Intensity and background over a fixed unit-intensity PSF image: mu(p) = I psf(p) + bg. The
// position is known, so only (I, bg) are fitted; the batch functions and the structured-
// illumination estimators use it. It follows the model contract of Gauss2DModel.h except that it
// has no initial estimate: callers start from (1, 0).

#include "core/HostDevice.h"
#include "core/Vector.h"
#include "psf/PixelGaussian.h"

namespace pinpoint {

struct Gauss2D_Model_IBg {
  static constexpr int K = 2;
  static constexpr int numStarts = 1;
  using Scalar = float;
  using Theta = Vector<float, K>;

  int roisize;
  const float* psf;  // roisize^2 values, row-major

  template <typename F>
  PINPOINT_HD void VisitExpectedValues(const Theta& theta, F&& f) const {
    for (int p = 0; p < roisize * roisize; ++p) f(p, theta[0] * psf[p] + theta[1]);
  }

  PINPOINT_HD void ComputeExpectedValue(const Theta& theta, float* image) const {
    VisitExpectedValues(theta, [&](int p, float mu) { image[p] = mu; });
  }

  template <typename F>
  PINPOINT_HD void ComputeDerivatives(const Theta& theta, F&& f) const {
    for (int p = 0; p < roisize * roisize; ++p) {
      const Theta d = {{psf[p], 1.0f}};
      f(p, theta[0] * psf[p] + theta[1], d);
    }
  }

  PINPOINT_HD void ApplyLimits(Theta& theta) const {
    if (theta[0] < 1e-5f) theta[0] = 1e-5f;
    if (theta[1] < 1e-8f) theta[1] = 1e-8f;
  }

  PINPOINT_HD static Theta ConvergenceThresholds() { return {{0.01f, 1e-4f}}; }

  // The start every caller uses.
  PINPOINT_HD static Theta DefaultStart() { return {{1.0f, 0.0f}}; }
};

// Writes the unit-intensity pixel-integrated Gaussian at (x, y) with width sigma into psf.
PINPOINT_HD inline void FillGaussPsfImage(float* psf, int roisize, float x, float y, float sigma) {
  ForEachSeparablePixel<PixelTermSet::Integral>(
      roisize, PixelGaussian<float>(x, sigma), PixelGaussian<float>(y, sigma),
      [&](int p, const PixelTerms<float>& tx, const PixelTerms<float>& ty) { psf[p] = tx.e * ty.e; });
}

}  // namespace pinpoint
