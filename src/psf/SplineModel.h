#pragma once
// The cubic-spline PSF model (spline.h describes the calibration): parameters (x, y, z, I, bg),
// the expected value I * S + bg from the tricubic spline S of an averaged bead stack, with the
// per-pixel model contract (Gauss2DModel.h). The coefficients are read through a pointer that the
// PSF object or the localizer keeps alive: host memory for host fits, device memory for device
// threads.

#include "core/HostDevice.h"
#include "core/Vector.h"
#include "estimation/FloatMath.h"
#include "psf/Gauss2DModel.h"

#include <pinpoint/spline.h>

namespace pinpoint {

// S and its slopes along the stack's three axes (per voxel).
template <typename T>
struct SplineSample {
  T value, du, dv, dw;
};

// The spline at (u, v, w) in sample units; 0 outside the grid laterally, z clamped into it.
template <typename T>
PINPOINT_HD SplineSample<T> EvaluateSpline(const SplineCalibration& s, T u, T v, T w) {
  if (!(u >= T(0) && u <= T(s.nx) && v >= T(0) && v <= T(s.ny))) return {T(0), T(0), T(0), T(0)};
  w = fmath::Clamp(w, T(0), T(s.nz));
  // The voxel holding the point; the grid's far faces belong to its last voxel.
  auto voxel = [](T t, int count) { return int(t) < count - 1 ? int(t) : count - 1; };
  const int i = voxel(u, s.nx), j = voxel(v, s.ny), k = voxel(w, s.nz);
  const T tx = u - T(i), ty = v - T(j), tz = w - T(k);
  const float* c = s.coefficients + ((size_t(k) * s.ny + j) * s.nx + i) * 64;
  T px[4] = {1, tx, tx * tx, tx * tx * tx}, py[4] = {1, ty, ty * ty, ty * ty * ty},
    pz[4] = {1, tz, tz * tz, tz * tz * tz};
  T dx[4] = {0, 1, 2 * tx, 3 * tx * tx}, dy[4] = {0, 1, 2 * ty, 3 * ty * ty},
    dz[4] = {0, 1, 2 * tz, 3 * tz * tz};
  SplineSample<T> r{0, 0, 0, 0};
  for (int cz = 0; cz < 4; ++cz)
    for (int cy = 0; cy < 4; ++cy) {
      T rowValue = 0, rowSlope = 0;
      for (int cx = 0; cx < 4; ++cx) {
        const T coefficient = T(c[cx + 4 * cy + 16 * cz]);
        rowValue += coefficient * px[cx];
        rowSlope += coefficient * dx[cx];
      }
      r.value += rowValue * py[cy] * pz[cz];
      r.du += rowSlope * py[cy] * pz[cz];
      r.dv += rowValue * dy[cy] * pz[cz];
      r.dw += rowValue * py[cy] * dz[cz];
    }
  return r;
}

template <typename T>
struct Spline_Model_XYZIBg {
  static constexpr int K = 5;
  // The likelihood of a spline PSF may hold several maxima along z (the lobes of an astigmatic
  // or defocused spot repeat their shape): fits run from three z starts across the range.
  static constexpr int numStarts = 3;
  using Scalar = T;
  using Theta = Vector<T, K>;

  int roisize;
  SplineCalibration spline;

  PINPOINT_HD T ZMin() const { return T(spline.zStart); }
  PINPOINT_HD T ZMax() const { return T(spline.zStart) + T(spline.nz) * T(spline.zStep); }

  // Sample coordinates of pixel (c, r) for the emitter at theta.
  PINPOINT_HD SplineSample<T> At(const Theta& theta, int c, int r) const {
    const T f = T(spline.samplesPerPixel);
    return EvaluateSpline<T>(spline, (T(c) - theta[0]) * f + T(spline.nx / 2),
                             (T(r) - theta[1]) * f + T(spline.ny / 2),
                             (theta[2] - T(spline.zStart)) / T(spline.zStep));
  }

  template <typename F>
  PINPOINT_HD void VisitExpectedValues(const Theta& theta, F&& f) const {
    for (int r = 0; r < roisize; ++r)
      for (int c = 0; c < roisize; ++c) f(r * roisize + c, theta[3] * At(theta, c, r).value + theta[4]);
  }

  PINPOINT_HD void ComputeExpectedValue(const Theta& theta, T* image) const {
    VisitExpectedValues(theta, [&](int p, T mu) { image[p] = mu; });
  }

  template <typename F>
  PINPOINT_HD void ComputeDerivatives(const Theta& theta, F&& f) const {
    const T intensity = theta[3], perZ = T(1) / T(spline.zStep);
    const T perPixel = T(spline.samplesPerPixel);
    for (int r = 0; r < roisize; ++r)
      for (int c = 0; c < roisize; ++c) {
        const SplineSample<T> s = At(theta, c, r);
        const Theta d = {{-intensity * perPixel * s.du, -intensity * perPixel * s.dv, intensity * s.dw * perZ, s.value, T(1)}};
        f(r * roisize + c, intensity * s.value + theta[4], d);
      }
  }

  // Start `start` of numStarts: the centroid, background and intensity of detail::SpotStart, and z
  // at (2 start + 1) / 6 of the range. The intensity is the spot's counts over the spline's light
  // at that z near the centre, as S holds the PSF's fraction of the light per pixel.
  PINPOINT_HD Theta ComputeInitialEstimate(const T* sample, int start) const {
    const detail::SpotStart<T> s = detail::ComputeSpotStart(sample, roisize);
    const T z = ZMin() + (ZMax() - ZMin()) * T(2 * start + 1) / T(2 * numStarts);
    Theta theta = {{s.x, s.y, z, s.intensity, s.bg}};
    T light = 0;
    VisitExpectedValues(Theta{{s.x, s.y, z, T(1), T(0)}}, [&](int, T mu) { light += mu; });
    if (light > T(1e-6)) theta[3] = s.intensity / light;
    return theta;
  }

  PINPOINT_HD void ApplyLimits(Theta& theta) const {
    detail::ClampPosition(theta[0], theta[1], roisize);
    theta[2] = fmath::Clamp(theta[2], ZMin(), ZMax());
    theta[3] = fmath::Max(theta[3], T(10));
    theta[4] = fmath::Max(theta[4], T(0));
  }

  PINPOINT_HD bool AtCoordinateLimit(const Theta& theta) const {
    return detail::PositionAtLimit(theta[0], theta[1], roisize) ||
           detail::OnBound(theta[2], ZMin(), ZMax());
  }

  PINPOINT_HD static Theta ConvergenceThresholds() {
    return {{T(1e-4), T(1e-4), T(1e-4), T(0.1), T(1e-4)}};
  }
};

}  // namespace pinpoint
