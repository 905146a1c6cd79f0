#pragma once
// The symmetric 2D Gaussian models: a pixel-integrated Gaussian of width `sigma` on a flat
// background, with the background fitted (XYIBg) or given per spot (XYI).
//
// The model contract the estimator relies on (the 3D and intensity/background models follow it):
//   K, Scalar, Theta                      parameter count and vector type
//   VisitExpectedValueBlocks(theta, f)    f(block, mu) over blocks of pixels in lanes (PixelBlocks.h)
//   VisitDerivativeBlocks(theta, f)       f(block, mu, dmu); dmu holds the K partial derivatives
//                                         of mu in parameter order
//     (a model may offer the per-pixel members ComputeExpectedValue(theta, image),
//     VisitExpectedValues(theta, f(p, mu)) and ComputeDerivatives(theta, f(p, mu, dmu)) instead;
//     the free functions of those names in PixelBlocks.h serve both kinds, row-major, p = r *
//     roisize + c)
//   numStarts, ComputeInitialEstimate(sample, start)   start vectors when the caller gives none
//   ApplyLimits(theta)                    pulls theta back into the allowed region after a step
//   AtCoordinateLimit(theta)              whether a position coordinate sits on a bound of
//                                         ApplyLimits (the fit status reports such fits)
//   ConvergenceThresholds()               per-parameter step sizes that count as converged
//   roisize

#include "core/HostDevice.h"
#include "core/Vector.h"
#include "estimation/FloatMath.h"
#include "estimation/PixelGaussian.h"

namespace pinpoint {

namespace detail {

// mu = I * Ex * Ey + bg, formed the same way wherever a model evaluates it, so the expected image
// and the mu handed out with the derivatives are the same numbers. V: the columns' lanes.
template <typename T, typename V>
PINPOINT_HD inline V GaussPixelValue(T intensity, const V& ex, T ey, T bg) {
  return intensity * (ex * ey) + bg;
}

// Centroid and sum of the raw pixel values (no background removal, negative values included).
template <typename T>
struct Centroid {
  T x, y, sum;
};

template <typename T>
PINPOINT_HD Centroid<T> ComputeCentroid(const T* sample, int roisize) {
  T sum = 0, sumX = 0, sumY = 0;
  for (int r = 0; r < roisize; ++r)
    for (int c = 0; c < roisize; ++c) {
      const T v = sample[r * roisize + c];
      sum += v;
      sumX += T(c) * v;
      sumY += T(r) * v;
    }
  return {sumX / sum, sumY / sum, sum};
}

// Mean of the pixels on the ROI's border (the single pixel of a 1 x 1 ROI).
template <typename T>
PINPOINT_HD T ComputeEdgeMean(const T* sample, int roisize) {
  const int last = roisize - 1;
  if (last == 0) return sample[0];
  T sum = 0;
  for (int c = 0; c < roisize; ++c) sum += sample[c] + sample[last * roisize + c];
  for (int r = 1; r < last; ++r) sum += sample[r * roisize] + sample[r * roisize + last];
  return sum / T(4 * last);
}

// The start of the models whose spot shape is fitted too (the 3D model's z, the free width): the
// raw centroid, the mean of the ROI's edge pixels as background but no less than the XYIBg model's
// background start 0.1 sum / roisize^2, and the remaining counts as intensity.
//
// The background start decides whether such a fit finds the maximum. One at or near 0 never
// leaves it: where the spot's tail is all the model holds, the Poisson curvature (sample / mu^2)
// dwarfs the gradient (sample / mu), each background step is about mu in size, below the
// background's convergence threshold, and the fit stops at bg = 0 with the shape parameter where
// it widens the spot most. The smallest pixel is such a start in dark ROIs (0, or negative in
// calibrated data), and in bright ones it lies far below the background, handing roisize^2 times
// the shortfall to the intensity, whose first step then overshoots to its floor. The edge pixels,
// where the spot's light is least, give the background at any level; the floor keeps dark ROIs
// clear of 0.
template <typename T>
struct SpotStart {
  T x, y, intensity, bg;
};

template <typename T>
PINPOINT_HD SpotStart<T> ComputeSpotStart(const T* sample, int roisize) {
  const Centroid<T> c = ComputeCentroid(sample, roisize);
  const T pixels = T(roisize * roisize);
  const T bg = fmath::Max(ComputeEdgeMean(sample, roisize), T(0.1) * c.sum / pixels);
  return {c.x, c.y, c.sum - pixels * bg, bg};
}

// x and y stay within [2, roisize - 1]; a NaN coordinate becomes roisize - 1.
template <typename T>
PINPOINT_HD inline void ClampPosition(T& x, T& y, int roisize) {
  x = fmath::Clamp(x, T(2), T(roisize - 1));
  y = fmath::Clamp(y, T(2), T(roisize - 1));
}

// Whether v sits on (or within kLimitTolerance of) a bound of [lo, hi]: a fit that ended a rounding
// step inside the bound it was held on is held there all the same. The tolerance is ten times the
// position's convergence step and far below any precision a fit reports.
template <typename T>
PINPOINT_HD inline bool OnBound(T v, T lo, T hi) {
  constexpr T kLimitTolerance = T(1e-3);
  return v <= lo + kLimitTolerance || v >= hi - kLimitTolerance;
}

// Whether x or y sits on a bound of ClampPosition, where the limits hold it.
template <typename T>
PINPOINT_HD inline bool PositionAtLimit(T x, T y, int roisize) {
  const T lo = T(2), hi = T(roisize - 1);
  return OnBound(x, lo, hi) || OnBound(y, lo, hi);
}

// Visits the pixels of a symmetric Gaussian at (x, y) in blocks: f(block, column terms, row terms).
template <PixelTermSet Set, typename T, typename F>
PINPOINT_HD void VisitSymmetricGauss(T sigma, int roisize, T x, T y, F&& f) {
  ForEachSeparablePixelBlock<Set>(roisize, PixelGaussian<T>(x, sigma), PixelGaussian<T>(y, sigma),
                                  f);
}

}  // namespace detail

// Parameters (x, y, I, bg).
template <typename T>
struct Gauss2D_Model_XYIBg {
  static constexpr int K = 4;
  static constexpr int numStarts = 1;
  using Scalar = T;
  using Theta = Vector<T, K>;

  T sigma;
  int roisize;

  template <typename F>
  PINPOINT_HD void VisitExpectedValueBlocks(const Theta& theta, F&& f) const {
    const T intensity = theta[2], bg = theta[3];
    detail::VisitSymmetricGauss<PixelTermSet::Integral>(
        sigma, roisize, theta[0], theta[1],
        [&](const auto& block, const PixelTerms<Lanes<T>>& tx, const PixelTerms<T>& ty) {
          f(block, detail::GaussPixelValue(intensity, tx.e, ty.e, bg));
        });
  }

  template <typename F>
  PINPOINT_HD void VisitDerivativeBlocks(const Theta& theta, F&& f) const {
    const T intensity = theta[2], bg = theta[3];
    detail::VisitSymmetricGauss<PixelTermSet::CentreSlope>(
        sigma, roisize, theta[0], theta[1],
        [&](const auto& block, const PixelTerms<Lanes<T>>& tx, const PixelTerms<T>& ty) {
          const Vector<Lanes<T>, K> d = {{intensity * tx.dq * ty.e, intensity * tx.e * ty.dq,
                                          tx.e * ty.e, Lanes<T>::Broadcast(T(1))}};
          f(block, detail::GaussPixelValue(intensity, tx.e, ty.e, bg), d);
        });
  }

  // (cx, cy, 0.9 sum, 0.1 sum / roisize^2): most of the counts to the spot, the rest spread flat.
  PINPOINT_HD Theta ComputeInitialEstimate(const T* sample, int /*start*/ = 0) const {
    const detail::Centroid<T> c = detail::ComputeCentroid(sample, roisize);
    return {{c.x, c.y, T(0.9) * c.sum, T(0.1) * c.sum / T(roisize * roisize)}};
  }

  // A NaN intensity or background passes its test unchanged.
  PINPOINT_HD void ApplyLimits(Theta& theta) const {
    detail::ClampPosition(theta[0], theta[1], roisize);
    if (theta[2] < T(10)) theta[2] = T(10);
    if (theta[3] < T(0)) theta[3] = T(0);
  }

  PINPOINT_HD bool AtCoordinateLimit(const Theta& theta) const {
    return detail::PositionAtLimit(theta[0], theta[1], roisize);
  }

  PINPOINT_HD static Theta ConvergenceThresholds() { return {{T(1e-4), T(1e-4), T(0.1), T(1e-4)}}; }
};

// Parameters (x, y, I); the background is the spot's given constant.
template <typename T>
struct Gauss2D_Model_XYI {
  static constexpr int K = 3;
  static constexpr int numStarts = 1;
  using Scalar = T;
  using Theta = Vector<T, K>;

  T sigma;
  T bg;
  int roisize;

  template <typename F>
  PINPOINT_HD void VisitExpectedValueBlocks(const Theta& theta, F&& f) const {
    const T intensity = theta[2], background = bg;
    detail::VisitSymmetricGauss<PixelTermSet::Integral>(
        sigma, roisize, theta[0], theta[1],
        [&](const auto& block, const PixelTerms<Lanes<T>>& tx, const PixelTerms<T>& ty) {
          f(block, detail::GaussPixelValue(intensity, tx.e, ty.e, background));
        });
  }

  template <typename F>
  PINPOINT_HD void VisitDerivativeBlocks(const Theta& theta, F&& f) const {
    const T intensity = theta[2], background = bg;
    detail::VisitSymmetricGauss<PixelTermSet::CentreSlope>(
        sigma, roisize, theta[0], theta[1],
        [&](const auto& block, const PixelTerms<Lanes<T>>& tx, const PixelTerms<T>& ty) {
          const Vector<Lanes<T>, K> d = {
              {intensity * tx.dq * ty.e, intensity * tx.e * ty.dq, tx.e * ty.e}};
          f(block, detail::GaussPixelValue(intensity, tx.e, ty.e, background), d);
        });
  }

  PINPOINT_HD Theta ComputeInitialEstimate(const T* sample, int /*start*/ = 0) const {
    const detail::Centroid<T> c = detail::ComputeCentroid(sample, roisize);
    return {{c.x, c.y, c.sum}};
  }

  PINPOINT_HD void ApplyLimits(Theta& theta) const {
    detail::ClampPosition(theta[0], theta[1], roisize);
    if (theta[2] < T(10)) theta[2] = T(10);
  }

  PINPOINT_HD bool AtCoordinateLimit(const Theta& theta) const {
    return detail::PositionAtLimit(theta[0], theta[1], roisize);
  }

  PINPOINT_HD static Theta ConvergenceThresholds() { return {{T(1e-4), T(1e-4), T(0.1)}}; }
};

}  // namespace pinpoint
