#pragma once
// Intensity and background of one frame of a spot's window, the spot's unit PSF image fixed: a
// Newton iteration on the diagonal of the Poisson log-likelihood's Hessian,
//
//   mu = I psf + bg,  w = 1 / mu,  gI = sum (x w - 1) psf,  gb = sum (x w - 1),
//   hI = -sum x psf^2 w^2,  hb = -sum x w^2,  I -= 0.8 gI / hI,  bg -= 0.8 gb / hb,
//
// at most 15 steps, stopping once a step moved I by at most 0.01 and bg by at most 1e-4.
//
// It starts from the window's mean intensity, so on a frame of a deep pattern's dark phase the
// first step overshoots far below zero. Held at its floor of 1e-5, I then sees a background that
// took the spot's photons and never climbs back: a spot that is on would read as off. A step that
// would cross a floor therefore moves to a tenth of the current value instead (never below the
// floor); frames whose steps stay above the floors are fitted exactly as before. The same holds
// for a step that is not finite.

#include "core/HostDevice.h"
#include "core/Vector.h"
#include "estimation/FloatMath.h"

namespace pinpoint {

struct FrameIntensityFit {
  static constexpr int kMaxSteps = 15;
  static constexpr float kStepScale = 0.8f;
  static constexpr float kIntensityFloor = 1e-5f;
  static constexpr float kBackgroundFloor = 1e-8f;
  static constexpr float kIntensityTolerance = 0.01f;
  static constexpr float kBackgroundTolerance = 1e-4f;
  // The fraction of its value a parameter keeps when a step would take it below its floor.
  static constexpr float kFloorApproach = 0.1f;

  // A Newton step on one parameter, bounded below as described above.
  PINPOINT_HD static float Step(float value, float gradient, float curvature, float floor) {
    const float next = value - kStepScale * gradient / curvature;
    // A NaN or infinite step (no photons under the PSF) takes the fallback too.
    if (next >= floor && next <= 3.4e38f) return next;
    return fmath::Max(value * kFloorApproach, floor);
  }

  // (I, bg) of the frame `pixels` (`count` values) from the start (intensity, 1).
  PINPOINT_HD static Vector<float, 2> Fit(const float* pixels, const float* psf, int count,
                                          float intensity) {
    float I = intensity, bg = 1.0f, previousI = 0.0f, previousBg = 0.0f;
    for (int it = 0; it < kMaxSteps; ++it) {
      float gI = 0, gb = 0, hI = 0, hb = 0;
      for (int p = 0; p < count; ++p) {
        const float mu = I * psf[p] + bg;
        const float w = mu > 1e-8f ? 1.0f / mu : 1e8f;
        const float x = pixels[p], residual = x * w - 1.0f;
        gI += residual * psf[p];
        gb += residual;
        hI -= x * psf[p] * psf[p] * w * w;
        hb -= x * w * w;
      }
      if (it >= 1 && fmath::Abs(I - previousI) <= kIntensityTolerance &&
          fmath::Abs(bg - previousBg) <= kBackgroundTolerance)
        break;
      previousI = I;
      previousBg = bg;
      I = Step(I, gI, hI, kIntensityFloor);
      bg = Step(bg, gb, hb, kBackgroundFloor);
    }
    return {{I, bg}};
  }
};

}  // namespace pinpoint
