#pragma once
// The astigmatic 3D Gaussian: a pixel-integrated elliptical Gaussian whose widths along x and y
// follow calibrated curves of the axial position z. Parameters (x, y, z, I, bg). The likelihood is
// nearly symmetric in z around focus, so a fit without a given start runs from one start below and
// one above focus (numStarts = 2, see ComputeMLEFromInitialEstimate) and keeps the better one.

#include "core/HostDevice.h"
#include "core/Vector.h"
#include "estimation/FloatMath.h"
#include "psf/Gauss2DModel.h"
#include "estimation/PixelGaussian.h"

#include <pinpoint/pinpoint.h>

namespace pinpoint {

using Gauss3D_Calibration = ::Gauss3D_Calibration;
using Gauss3D_AxisCalibration = ::Gauss3D_AxisCalibration;

// Width of one axis at z and its slope:
//   sigma(z) = sigma0 * sqrt(1 + dz^2/d^2 + A dz^3/d^2), dz = z - gamma
// (the cubic term is divided by d^2, as the calibrations are fitted). A negative radicand gives
// NaN widths; nothing guards it.
template <typename T>
struct AxisWidth {
  T sigma;
  T dSigmaDz;
};

template <typename T>
PINPOINT_HD AxisWidth<T> ComputeAxisWidth(const Gauss3D_AxisCalibration& axis, T z) {
  const T sigma0 = T(axis.sigma0), A = T(axis.A), d = T(axis.d);
  const T dz = z - T(axis.gamma);
  const T d2 = d * d;
  const T root = fmath::Sqrt(T(1) + dz * dz / d2 + A * dz * dz * dz / d2);
  return {sigma0 * root, sigma0 * (T(3) * A * dz * dz / d2 + T(2) * dz / d2) / (T(2) * root)};
}

template <typename T>
struct Gauss2D_Model_XYZIBg {
  static constexpr int K = 5;
  static constexpr int numStarts = 2;
  using Scalar = T;
  using Theta = Vector<T, K>;

  // The z of the two starts and the bound of the z limits, in the calibration's length unit.
  static constexpr T kZLimit = T(0.3);

  int roisize;
  Gauss3D_Calibration calib;

  template <typename F>
  PINPOINT_HD void VisitExpectedValueBlocks(const Theta& theta, F&& f) const {
    const AxisWidth<T> wx = ComputeAxisWidth(calib.x, theta[2]);
    const AxisWidth<T> wy = ComputeAxisWidth(calib.y, theta[2]);
    const T intensity = theta[3], bg = theta[4];
    ForEachSeparablePixelBlock<PixelTermSet::Integral>(
        roisize, PixelGaussian<T>(theta[0], wx.sigma), PixelGaussian<T>(theta[1], wy.sigma),
        [&](const auto& block, const PixelTerms<Lanes<T>>& tx, const PixelTerms<T>& ty) {
          f(block, detail::GaussPixelValue(intensity, tx.e, ty.e, bg));
        });
  }

  // dmu/dz = I (dEx/dsx dsx/dz Ey + Ex dEy/dsy dsy/dz); each axis' width slope carries its
  // dsigma/dz, so the per-axis factors are formed once per column and per row.
  template <typename F>
  PINPOINT_HD void VisitDerivativeBlocks(const Theta& theta, F&& f) const {
    const AxisWidth<T> wx = ComputeAxisWidth(calib.x, theta[2]);
    const AxisWidth<T> wy = ComputeAxisWidth(calib.y, theta[2]);
    const T intensity = theta[3], bg = theta[4];
    ForEachSeparablePixelBlock<PixelTermSet::BothSlopes>(
        roisize, PixelGaussian<T>(theta[0], wx.sigma, wx.dSigmaDz),
        PixelGaussian<T>(theta[1], wy.sigma, wy.dSigmaDz),
        [&](const auto& block, const PixelTerms<Lanes<T>>& tx, const PixelTerms<T>& ty) {
          const Vector<Lanes<T>, K> d = {{intensity * tx.dq * ty.e, intensity * tx.e * ty.dq,
                                          intensity * (tx.ds * ty.e + tx.e * ty.ds), tx.e * ty.e,
                                          Lanes<T>::Broadcast(T(1))}};
          f(block, detail::GaussPixelValue(intensity, tx.e, ty.e, bg), d);
        });
  }

  // Start `start` (0: below focus, z0 = -0.3; 1: above, z0 = +0.3): the centroid, background and
  // intensity of detail::SpotStart.
  PINPOINT_HD Theta ComputeInitialEstimate(const T* sample, int start) const {
    const detail::SpotStart<T> s = detail::ComputeSpotStart(sample, roisize);
    return {{s.x, s.y, start == 0 ? -kZLimit : kZLimit, s.intensity, s.bg}};
  }

  // All bounds with the NaN-ignoring minimum and maximum: unlike the 2D models, a NaN intensity
  // becomes 10 and a NaN background 0.
  PINPOINT_HD void ApplyLimits(Theta& theta) const {
    detail::ClampPosition(theta[0], theta[1], roisize);
    theta[2] = fmath::Clamp(theta[2], -kZLimit, kZLimit);
    theta[3] = fmath::Max(theta[3], T(10));
    theta[4] = fmath::Max(theta[4], T(0));
  }

  PINPOINT_HD bool AtCoordinateLimit(const Theta& theta) const {
    return detail::PositionAtLimit(theta[0], theta[1], roisize) ||
           detail::OnBound(theta[2], -kZLimit, kZLimit);
  }

  PINPOINT_HD static Theta ConvergenceThresholds() {
    return {{T(1e-4), T(1e-4), T(0.1), T(1e-4), T(1e-4)}};
  }
};

}  // namespace pinpoint
