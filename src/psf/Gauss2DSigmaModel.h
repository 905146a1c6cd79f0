#pragma once
// The symmetric 2D Gaussian with its width fitted too: parameters (x, y, I, bg, sigma). It measures
// the PSF width of a movie from its spots when none is given. The pixel terms are those of every
// Gaussian model; the width slope comes from the same PixelGaussian (with width scale 1 its ds is
// dE/dsigma), so dmu/dsigma = I (dEx/dsigma Ey + Ex dEy/dsigma), both axes sharing sigma.

#include "core/HostDevice.h"
#include "core/Vector.h"
#include "estimation/FloatMath.h"
#include "estimation/PixelGaussian.h"
#include "psf/Gauss2DModel.h"

namespace pinpoint {

template <typename T>
struct Gauss2D_Model_XYIBgSigma {
  static constexpr int K = 5;
  static constexpr int numStarts = 1;
  using Scalar = T;
  using Theta = Vector<T, K>;

  // Width range of the fit, in pixels. Below 0.3 px nearly all of a spot falls into one pixel and
  // the pixels hardly constrain the width; beyond half the ROI the spot is not told apart from the
  // flat background.
  static constexpr T kMinSigma = T(0.3);
  PINPOINT_HD T MaxSigma() const { return T(roisize) / T(2); }

  T initialSigma;  // the width the fit starts from
  int roisize;

  template <typename F>
  PINPOINT_HD void VisitExpectedValueBlocks(const Theta& theta, F&& f) const {
    const T intensity = theta[2], bg = theta[3];
    detail::VisitSymmetricGauss<PixelTermSet::Integral>(
        theta[4], roisize, theta[0], theta[1],
        [&](const auto& block, const PixelTerms<Lanes<T>>& tx, const PixelTerms<T>& ty) {
          f(block, detail::GaussPixelValue(intensity, tx.e, ty.e, bg));
        });
  }

  template <typename F>
  PINPOINT_HD void VisitDerivativeBlocks(const Theta& theta, F&& f) const {
    const T intensity = theta[2], bg = theta[3];
    detail::VisitSymmetricGauss<PixelTermSet::BothSlopes>(
        theta[4], roisize, theta[0], theta[1],
        [&](const auto& block, const PixelTerms<Lanes<T>>& tx, const PixelTerms<T>& ty) {
          const Vector<Lanes<T>, K> d = {{intensity * tx.dq * ty.e, intensity * tx.e * ty.dq,
                                          tx.e * ty.e, Lanes<T>::Broadcast(T(1)),
                                          intensity * (tx.ds * ty.e + tx.e * ty.ds)}};
          f(block, detail::GaussPixelValue(intensity, tx.e, ty.e, bg), d);
        });
  }

  // The centroid, edge background and remaining intensity of detail::SpotStart, at initialSigma.
  PINPOINT_HD Theta ComputeInitialEstimate(const T* sample, int /*start*/ = 0) const {
    const detail::SpotStart<T> s = detail::ComputeSpotStart(sample, roisize);
    return {{s.x, s.y, s.intensity, s.bg, initialSigma}};
  }

  // As XYIBg, and the width within [kMinSigma, MaxSigma()] (a NaN width becomes MaxSigma()).
  PINPOINT_HD void ApplyLimits(Theta& theta) const {
    detail::ClampPosition(theta[0], theta[1], roisize);
    if (theta[2] < T(10)) theta[2] = T(10);
    if (theta[3] < T(0)) theta[3] = T(0);
    theta[4] = fmath::Clamp(theta[4], kMinSigma, MaxSigma());
  }

  // A width held on a bound of its range is reported like a position held on one: the fit did not
  // find the width, and its bounds do not describe its uncertainty.
  PINPOINT_HD bool AtCoordinateLimit(const Theta& theta) const {
    return detail::PositionAtLimit(theta[0], theta[1], roisize) ||
           detail::OnBound(theta[4], kMinSigma, MaxSigma());
  }

  PINPOINT_HD static Theta ConvergenceThresholds() {
    return {{T(1e-4), T(1e-4), T(0.1), T(1e-4), T(1e-4)}};
  }
};

}  // namespace pinpoint
