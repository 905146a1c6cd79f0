#pragma once
// The elliptical 2D Gaussian with both widths fitted: parameters (x, y, I, bg, sigmaX, sigmaY).
// A calibration measures the astigmatic PSF's widths frame by frame with it. The pixel terms are
// those of every Gaussian model; with width scale 1 PixelGaussian's ds is dE/dsigma of its axis.

#include "core/HostDevice.h"
#include "core/Vector.h"
#include "estimation/FloatMath.h"
#include "estimation/PixelGaussian.h"
#include "psf/Gauss2DModel.h"

namespace pinpoint::calibration {

template <typename T>
struct EllipticGauss_Model {
  static constexpr int K = 6;
  static constexpr int numStarts = 1;
  using Scalar = T;
  using Theta = Vector<T, K>;

  // Width range: as the symmetric free-width model (Gauss2DSigmaModel.h).
  static constexpr T kMinSigma = T(0.3);
  PINPOINT_HD T MaxSigma() const { return T(roisize) / T(2); }

  T initialSigma;
  int roisize;

  template <typename F>
  PINPOINT_HD void VisitExpectedValueBlocks(const Theta& theta, F&& f) const {
    const T intensity = theta[2], bg = theta[3];
    ForEachSeparablePixelBlock<PixelTermSet::Integral>(
        roisize, PixelGaussian<T>(theta[0], theta[4]), PixelGaussian<T>(theta[1], theta[5]),
        [&](const auto& block, const PixelTerms<Lanes<T>>& tx, const PixelTerms<T>& ty) {
          f(block, detail::GaussPixelValue(intensity, tx.e, ty.e, bg));
        });
  }

  template <typename F>
  PINPOINT_HD void VisitDerivativeBlocks(const Theta& theta, F&& f) const {
    const T intensity = theta[2], bg = theta[3];
    ForEachSeparablePixelBlock<PixelTermSet::BothSlopes>(
        roisize, PixelGaussian<T>(theta[0], theta[4]), PixelGaussian<T>(theta[1], theta[5]),
        [&](const auto& block, const PixelTerms<Lanes<T>>& tx, const PixelTerms<T>& ty) {
          const Vector<Lanes<T>, K> d = {{intensity * tx.dq * ty.e, intensity * tx.e * ty.dq,
                                          tx.e * ty.e, Lanes<T>::Broadcast(T(1)),
                                          intensity * tx.ds * ty.e, intensity * tx.e * ty.ds}};
          f(block, detail::GaussPixelValue(intensity, tx.e, ty.e, bg), d);
        });
  }

  PINPOINT_HD Theta ComputeInitialEstimate(const T* sample, int /*start*/ = 0) const {
    const detail::SpotStart<T> s = detail::ComputeSpotStart(sample, roisize);
    return {{s.x, s.y, s.intensity, s.bg, initialSigma, initialSigma}};
  }

  PINPOINT_HD void ApplyLimits(Theta& theta) const {
    detail::ClampPosition(theta[0], theta[1], roisize);
    if (theta[2] < T(10)) theta[2] = T(10);
    if (theta[3] < T(0)) theta[3] = T(0);
    theta[4] = fmath::Clamp(theta[4], kMinSigma, MaxSigma());
    theta[5] = fmath::Clamp(theta[5], kMinSigma, MaxSigma());
  }

  PINPOINT_HD bool AtCoordinateLimit(const Theta& theta) const {
    return detail::PositionAtLimit(theta[0], theta[1], roisize) ||
           detail::OnBound(theta[4], kMinSigma, MaxSigma()) ||
           detail::OnBound(theta[5], kMinSigma, MaxSigma());
  }

  PINPOINT_HD static Theta ConvergenceThresholds() {
    return {{T(1e-4), T(1e-4), T(0.1), T(1e-4), T(1e-4), T(1e-4)}};
  }
};

}  // namespace pinpoint::calibration
