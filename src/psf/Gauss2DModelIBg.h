#pragma once
// Intensity and background over a fixed unit-intensity PSF image: mu(p) = I psf(p) + bg. The
// position is known, so only (I, bg) are fitted; the batch functions and the structured-
// illumination estimators use it. It follows the model contract of Gauss2DModel.h; its one start,
// whatever the sample, is (1, 0).

#include "core/HostDevice.h"
#include "core/Vector.h"
#include "estimation/PixelGaussian.h"

namespace pinpoint {

struct Gauss2D_Model_IBg {
  static constexpr int K = 2;
  static constexpr int numStarts = 1;
  using Scalar = float;
  using Theta = Vector<float, K>;

  int roisize;
  const float* psf;  // roisize^2 values, row-major

  // The psf image is walked as one line of roisize^2 pixels.
  template <typename F>
  PINPOINT_HD void VisitExpectedValueBlocks(const Theta& theta, F&& f) const {
    ForEachBlockOfLine<float>(0, roisize * roisize, [&](const auto& block, int) {
      f(block, theta[0] * block.Load(psf) + theta[1]);
    });
  }

  template <typename F>
  PINPOINT_HD void VisitDerivativeBlocks(const Theta& theta, F&& f) const {
    ForEachBlockOfLine<float>(0, roisize * roisize, [&](const auto& block, int) {
      const Lanes<float> unitPsf = block.Load(psf);
      const Vector<Lanes<float>, K> d = {{unitPsf, Lanes<float>::Broadcast(1.0f)}};
      f(block, theta[0] * unitPsf + theta[1], d);
    });
  }

  PINPOINT_HD void ApplyLimits(Theta& theta) const {
    if (theta[0] < 1e-5f) theta[0] = 1e-5f;
    if (theta[1] < 1e-8f) theta[1] = 1e-8f;
  }

  // The position is given, not fitted.
  PINPOINT_HD bool AtCoordinateLimit(const Theta&) const { return false; }

  PINPOINT_HD static Theta ConvergenceThresholds() { return {{0.01f, 1e-4f}}; }

  // The start every caller uses.
  PINPOINT_HD static Theta DefaultStart() { return {{1.0f, 0.0f}}; }
  PINPOINT_HD Theta ComputeInitialEstimate(const float* /*sample*/, int /*start*/ = 0) const {
    return DefaultStart();
  }
};

// Writes the unit-intensity pixel-integrated Gaussian at (x, y) with width sigma into psf.
PINPOINT_HD inline void FillGaussPsfImage(float* psf, int roisize, float x, float y, float sigma) {
  ForEachSeparablePixelBlock<PixelTermSet::Integral>(
      roisize, PixelGaussian<float>(x, sigma), PixelGaussian<float>(y, sigma),
      [&](const auto& block, const PixelTerms<Lanes<float>>& tx, const PixelTerms<float>& ty) {
        block.Store(psf, tx.e * ty.e);
      });
}

}  // namespace pinpoint
