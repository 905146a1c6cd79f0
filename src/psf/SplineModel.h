#pragma once
// The cubic-spline PSF model (spline.h describes the calibration): parameters (x, y, z, I, bg),
// the expected value I * S + bg from the tricubic spline S of an averaged bead stack, with the
// block form of the model contract (Gauss2DModel.h; the ROI's weights in SplineWeights.h). The coefficients are read through a pointer that the
// PSF object or the localizer keeps alive: host memory for host fits, device memory for device
// threads.

#include "core/HostDevice.h"
#include "core/Vector.h"
#include "estimation/FloatMath.h"
#include "estimation/Estimator.h"
#include "estimation/Lanes.h"
#include "estimation/PixelBlocks.h"
#include "psf/Gauss2DModel.h"
#include "psf/SplineWeights.h"

#include <pinpoint/spline.h>

namespace pinpoint {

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
  // or defocused spot repeat their shape): a fit without a start begins at the best of three z
  // candidates across the range (ComputeInitialEstimate), judged by the log-likelihood of the
  // sample there. That costs one evaluation of the ROI per candidate, where fitting from each
  // would cost a whole fit per candidate; the candidate with the best likelihood is the one whose
  // fit reaches the best maximum (the other fits mostly end at the same one, or held at a bound
  // of the z range).
  static constexpr int numStarts = 1;
  static constexpr int kZCandidates = 3;
  using Scalar = T;
  using Theta = Vector<T, K>;

  int roisize;
  SplineCalibration spline;

  PINPOINT_HD T ZMin() const { return T(spline.zStart); }
  PINPOINT_HD T ZMax() const { return T(spline.zStart) + T(spline.nz) * T(spline.zStep); }

  // The ROI's pixels in blocks of lanes (PixelBlocks.h), consecutive in row-major order across
  // row ends: f(block, S at the block's pixels, their slopes when Slopes). A block's lanes past the
  // last pixel hold 0.
  template <bool Slopes, typename F>
  PINPOINT_HD void VisitSplineBlocks(const Theta& theta, F&& f) const {
    constexpr int L = Lanes<T>::size;
    const SplineRoiWeights<T> weights(spline, roisize, theta[0], theta[1], theta[2]);
    const int n = roisize * roisize;
    int c = 0, r = 0;  // the pixel of the next lane
    for (int p = 0; p < n; p += L) {
      // Filled lane by lane in registers (a vector load of values just stored one by one would
      // wait for the stores).
      Lanes<T> value = Lanes<T>::Zero(), du = value, dv = value, dw = value;
      PINPOINT_UNROLL
      for (int l = 0; l < L; ++l) {
        if (p + l >= n) continue;
        bool edge;
        const float* voxel = weights.VoxelOf(c, r, &edge);
        if (voxel || edge) {
          const int step = spline.samplesPerPixel;
          SplineSample<T> s;
          if (!voxel)
            s = EvaluateSpline<T>(spline, T(weights.i0 + c * step) + weights.tx,
                                  T(weights.j0 + r * step) + weights.ty, weights.w);
          else if constexpr (Slopes)
            s = weights.Sample(voxel);
          else
            s = {weights.Value(voxel), T(0), T(0), T(0)};
          value.v[l] = s.value, du.v[l] = s.du, dv.v[l] = s.dv, dw.v[l] = s.dw;
        }
        if (++c == roisize) c = 0, ++r;
      }
      if (p + L <= n)
        f(RowBlock<T>{p, 0}, value, du, dv, dw);
      else
        f(PartialRowBlock<T>{p, n - p}, value, du, dv, dw);
    }
  }

  template <typename F>
  PINPOINT_HD void VisitExpectedValueBlocks(const Theta& theta, F&& f) const {
    const T intensity = theta[3], bg = theta[4];
    VisitSplineBlocks<false>(theta, [&](const auto& block, const Lanes<T>& s, const Lanes<T>&,
                                        const Lanes<T>&, const Lanes<T>&) {
      f(block, intensity * s + bg);
    });
  }

  template <typename F>
  PINPOINT_HD void VisitDerivativeBlocks(const Theta& theta, F&& f) const {
    const T intensity = theta[3], perZ = T(1) / T(spline.zStep);
    const T perPixel = T(spline.samplesPerPixel);
    const T bg = theta[4];
    VisitSplineBlocks<true>(theta, [&](const auto& block, const Lanes<T>& s, const Lanes<T>& du,
                                       const Lanes<T>& dv, const Lanes<T>& dw) {
      const Vector<Lanes<T>, K> d = {{-intensity * perPixel * du, -intensity * perPixel * dv,
                                      intensity * dw * perZ, s, Lanes<T>::Broadcast(T(1))}};
      f(block, intensity * s + bg, d);
    });
  }

  // Candidate `candidate` of kZCandidates: the centroid, background and intensity of
  // detail::SpotStart, and z at (2 candidate + 1) / 6 of the range. The intensity is the spot's
  // counts over the spline's light at that z near the centre, as S holds the PSF's fraction of the
  // light per pixel.
  PINPOINT_HD Theta CandidateStart(const detail::SpotStart<T>& s, int candidate) const {
    const T z = ZMin() + (ZMax() - ZMin()) * T(2 * candidate + 1) / T(2 * kZCandidates);
    Theta theta = {{s.x, s.y, z, s.intensity, s.bg}};
    Lanes<T> lightSums = Lanes<T>::Zero();
    VisitExpectedValueBlocks(Theta{{s.x, s.y, z, T(1), T(0)}},
                             [&](const auto& block, const Lanes<T>& mu) { lightSums += block.Keep(mu); });
    const T light = lightSums.Sum();
    if (light > T(1e-6)) theta[3] = s.intensity / light;
    return theta;
  }

  // The candidate with the highest log-likelihood (ties and NaN keep the earlier one).
  PINPOINT_HD Theta ComputeInitialEstimate(const T* sample, int = 0) const {
    const detail::SpotStart<T> s = detail::ComputeSpotStart(sample, roisize);
    Theta best = CandidateStart(s, 0);
    T bestLogLikelihood = ComputeLogLikelihood(*this, best, sample);
    for (int candidate = 1; candidate < kZCandidates; ++candidate) {
      const Theta theta = CandidateStart(s, candidate);
      const T logLikelihood = ComputeLogLikelihood(*this, theta, sample);
      if (logLikelihood > bestLogLikelihood) best = theta, bestLogLikelihood = logLikelihood;
    }
    return best;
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
