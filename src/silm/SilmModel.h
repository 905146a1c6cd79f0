#pragma once
// The structured-illumination model: an emitter recorded in a series of frames, each taken under
// one of numPatterns shifted sinusoidal excitation patterns. Its brightness in a frame is the
// intensity times the pattern's excitation at the emitter,
//
//   Q = (sin(phi) depth + 1) relint,   phi = (ry + y) ky + (rx + x) kx - phase,
//
// so pixel (c, r) of frame f expects mu = I Q Ex(c) Ey(r) + bg / numPatterns, with Ex, Ey the
// pixel-integrated Gaussian of width sigma and bg the background summed over one cycle of
// patterns. Frame f uses pattern (startPattern + f) mod numPatterns. Parameters (x, y, I, bg), x
// and y in pixels of the ROI whose corner sits at (rx, ry) in the frame.
//
// It is a model of the estimator's contract (Gauss2DModel.h). The sample is the spot's frames one
// after the other, pixel (c, r) of frame f at index (f roisize + r) roisize + c. The position is
// the same in every frame, so one evaluation tabulates the Gaussian's row and column terms once
// and visits every frame with them; the pattern terms (one sin, one cos) are formed once per frame.

#include "core/HostDevice.h"
#include "core/Vector.h"
#include "estimation/EstimateSpot.h"
#include "estimation/FloatMath.h"
#include "estimation/PixelGaussian.h"
#include "psf/Gauss2DModel.h"

#include <pinpoint/pinpoint.h>

namespace pinpoint {

using SILM_Modulation = ::SILM_Modulation;
using SILM_ASW_Params = ::SILM_ASW_Params;

// The excitation of one pattern at a point of the frame and its slopes along x and y.
template <typename T>
struct PatternExcitation {
  T q;       // (sin(phi) depth + 1) relint
  T slopeX;  // dQ/dx = kx relint depth cos(phi)
  T slopeY;  // dQ/dy = ky relint depth cos(phi)
};

// Phase of the pattern at frame point (px, py): (py ky + px kx) - phase, in this order.
template <typename T>
PINPOINT_HD T PatternPhase(const SILM_Modulation& m, T px, T py) {
  return (py * T(m.ky) + px * T(m.kx)) - T(m.phase);
}

template <typename T>
PINPOINT_HD T ExcitationOf(const SILM_Modulation& m, T phi) {
  return (fmath::Sin(phi) * T(m.depth) + T(1)) * T(m.relint);
}

template <typename T>
PINPOINT_HD PatternExcitation<T> ExcitationWithSlopes(const SILM_Modulation& m, T px, T py) {
  const T phi = PatternPhase(m, px, py);
  const T amplitude = T(m.relint) * T(m.depth) * fmath::Cos(phi);
  return {ExcitationOf(m, phi), T(m.kx) * amplitude, T(m.ky) * amplitude};
}

// The frames of a spot summed pixel by pixel (frame 0 first) into `summed` (roisize^2 values),
// and a fit of the Gaussian (x, y, I, bg) to that image from its centroid start, damping 0.1, at
// most maxSteps steps: where the structured-illumination fits start.
template <typename T>
PINPOINT_HD Vector<T, 4> FitSummedFrames(const T* frames, int numFrames, int roisize, T sigma,
                                         T* summed, int maxSteps) {
  const int pixels = roisize * roisize;
  for (int p = 0; p < pixels; ++p) summed[p] = T(0);
  for (int frame = 0; frame < numFrames; ++frame)
    for (int p = 0; p < pixels; ++p) summed[p] += frames[frame * pixels + p];
  return EstimateSpot<kEstimateOnly>(Gauss2D_Model_XYIBg<T>{sigma, roisize}, summed, nullptr,
                                     FitSettings<T>{maxSteps, T(0.1)})
      .estimate;
}

template <typename T>
struct SILM_Model_XYIBg {
  static constexpr int K = 4;
  static constexpr int numStarts = 1;
  using Scalar = T;
  using Theta = Vector<T, K>;

  // The damped Newton fit of the summed frames that gives the start (see ComputeInitialEstimate).
  static constexpr int kStartFitIterations = 10;

  T sigma;
  int roisize;
  int numFrames;
  int numPatterns;                  // >= 1
  int startPattern;                 // pattern of frame 0, >= 0
  const SILM_Modulation* patterns;  // numPatterns records
  T roiX, roiY;                     // frame coordinates of the ROI's corner pixel
  // roisize^2 floats the start procedure sums the frames into; only ComputeInitialEstimate uses it.
  T* summedFrames;

  // f(frame's first sample index, the frame's pattern), frames in order.
  template <typename F>
  PINPOINT_HD void ForEachFrame(F&& f) const {
    const int pixels = roisize * roisize;
    int m = startPattern % numPatterns;
    for (int frame = 0; frame < numFrames; ++frame) {
      f(frame * pixels, patterns[m]);
      if (++m == numPatterns) m = 0;
    }
  }

  template <typename F>
  PINPOINT_HD void VisitExpectedValueBlocks(const Theta& theta, F&& f) const {
    const T intensity = theta[2], bg = theta[3] / T(numPatterns);
    const T px = roiX + theta[0], py = roiY + theta[1];
    const SeparablePixelTerms<PixelTermSet::Integral, T> spot(
        roisize, PixelGaussian<T>(theta[0], sigma), PixelGaussian<T>(theta[1], sigma));
    ForEachFrame([&](int offset, const SILM_Modulation& m) {
      const T iq = intensity * ExcitationOf(m, PatternPhase(m, px, py));
      spot.ForEachBlock(
          offset, [&](const auto& block, const PixelTerms<Lanes<T>>& tx, const PixelTerms<T>& ty) {
            f(block, detail::GaussPixelValue(iq, tx.e, ty.e, bg));
          });
    });
  }

  template <typename F>
  PINPOINT_HD void VisitDerivativeBlocks(const Theta& theta, F&& f) const {
    const T intensity = theta[2], bg = theta[3] / T(numPatterns);
    const Lanes<T> dBg = Lanes<T>::Broadcast(T(1) / T(numPatterns));
    const T px = roiX + theta[0], py = roiY + theta[1];
    const SeparablePixelTerms<PixelTermSet::CentreSlope, T> spot(
        roisize, PixelGaussian<T>(theta[0], sigma), PixelGaussian<T>(theta[1], sigma));
    ForEachFrame([&](int offset, const SILM_Modulation& m) {
      const PatternExcitation<T> q = ExcitationWithSlopes(m, px, py);
      const T iq = intensity * q.q, iqx = intensity * q.slopeX, iqy = intensity * q.slopeY;
      spot.ForEachBlock(
          offset, [&](const auto& block, const PixelTerms<Lanes<T>>& tx, const PixelTerms<T>& ty) {
            const Lanes<T> e = tx.e * ty.e;
            const Vector<Lanes<T>, K> d = {
                {iq * tx.dq * ty.e + iqx * e, iq * tx.e * ty.dq + iqy * e, q.q * e, dBg}};
            f(block, detail::GaussPixelValue(iq, tx.e, ty.e, bg), d);
          });
    });
  }

  // The sum over the frames of the excitation Q at frame point (px, py).
  PINPOINT_HD T ExcitationSum(T px, T py) const {
    T sum = T(0);
    ForEachFrame(
        [&](int, const SILM_Modulation& m) { sum += ExcitationOf(m, PatternPhase(m, px, py)); });
    return sum;
  }

  // The start from a Gaussian fit G of the summed frames (ROI coordinates). Those frames show the
  // emitter with I times the frames' excitation sum at its position: 1 when the patterns' relint
  // add up to 1 over the window, the number of frames when each is 1. G's intensity is divided by
  // that sum at G's position; a sum that is not positive and finite leaves it as it is.
  PINPOINT_HD Theta StartFromSummedFit(Theta G) const {
    const T excitation = ExcitationSum(roiX + G[0], roiY + G[1]);
    if (excitation > T(0) && excitation <= T(3.4e38)) G[2] /= excitation;
    return G;
  }

  // The Gaussian fit of the summed frames (FitSummedFrames) in kStartFitIterations steps, its
  // intensity scaled to the model's (StartFromSummedFit).
  PINPOINT_HD Theta ComputeInitialEstimate(const T* sample, int /*start*/ = 0) const {
    return StartFromSummedFit(
        FitSummedFrames(sample, numFrames, roisize, sigma, summedFrames, kStartFitIterations));
  }

  // All four bounds with the NaN-ignoring minimum and maximum: a NaN coordinate becomes
  // roisize - 1, a NaN intensity 10, a NaN background 0.
  PINPOINT_HD void ApplyLimits(Theta& theta) const {
    detail::ClampPosition(theta[0], theta[1], roisize);
    theta[2] = fmath::Max(theta[2], T(10));
    theta[3] = fmath::Max(theta[3], T(0));
  }

  PINPOINT_HD bool AtCoordinateLimit(const Theta& theta) const {
    return detail::PositionAtLimit(theta[0], theta[1], roisize);
  }

  PINPOINT_HD static Theta ConvergenceThresholds() {
    return {{T(1e-5), T(1e-5), T(0.01), T(1e-4)}};
  }
};

}  // namespace pinpoint
