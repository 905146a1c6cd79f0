/*
 * Refuses out-of-range localization arguments by throwing std::invalid_argument, and returns
 * silently otherwise. The checks keep no state, but the spline's ROI check divides by
 * samplesPerPixel in its message, so the spline's own values should be checked first.
 */
#include "localization/LocalizationArguments.h"

#include "core/ArgumentChecks.h"
#include "core/StringUtil.h"

#include <cmath>
#include <stdexcept>

namespace pinpoint {

void CheckLocalizationWidths(float sigma) {
  RequirePositiveFinite(sigma, "sigma");
}

void CheckLocalizationWidths(FreeWidth width) {
  RequirePositiveFinite(width.initialSigma, "initial sigma");
}

// The comparison is written as !(sigma0 > 0) so that NaN fails it too. A negative d is accepted;
// only zero and non-finite values are refused.
void CheckLocalizationWidths(const Gauss3D_Calibration& c) {
  for (const Gauss3D_AxisCalibration* axis : {&c.x, &c.y})
    if (!(axis->sigma0 > 0) || !std::isfinite(axis->sigma0) || !(axis->d != 0) ||
        !std::isfinite(axis->d) || !std::isfinite(axis->gamma) || !std::isfinite(axis->A))
      throw std::invalid_argument(SPrintf(
          "calibration: %s axis needs a positive sigma0, a non-zero d and finite values",
          axis == &c.x ? "the x" : "the y"));
}

void CheckLocalizationWidths(const SplineCalibration& s) {
  if (!s.coefficients) throw std::invalid_argument("spline: the coefficients are null");
  if (s.nx < 2 || s.ny < 2 || s.nz < 1 || s.nx % 2 || s.ny % 2 || s.samplesPerPixel < 1 ||
      s.samplesPerPixel > 8 || !(s.zStep > 0) || !std::isfinite(s.zStep) || !std::isfinite(s.zStart))
    throw std::invalid_argument("spline: sizes, samplesPerPixel or z grid out of range");
}

// The spline's sizes count samples, not pixels: with nx and ny of 30 and 2 samples per pixel, a
// roisize of 15 just fits, while 16 would need 32 samples and is refused.
void CheckModelRoisize(const SplineCalibration& s, int roisize) {
  if (roisize * s.samplesPerPixel > s.nx || roisize * s.samplesPerPixel > s.ny)
    throw std::invalid_argument(SPrintf("the fit ROI (%d x %d pixels) is larger than the spline's ROI (%d x %d pixels)",
                                        roisize, roisize, s.nx / s.samplesPerPixel, s.ny / s.samplesPerPixel));
}

void CheckMaxSpotsPerFrame(int maxSpotsPerFrame) {
  RequireAtLeast(maxSpotsPerFrame, 1, "maxSpotsPerFrame");
}

void CheckQueueConfig(const ImageQueueConfig& config) {
  RequireAtLeast(config.maxQueueLength, 1, "ImageQueueConfig: maxQueueLength");
  RequireInRange(config.numStreams, 1, kMaxQueueStreams, "ImageQueueConfig: numStreams");
  RequireInRange(config.frameWindow, 1, kMaxQueueFrameWindow, "ImageQueueConfig: frameWindow");
}

// The ROI is square, so the shorter side of the frame sets the limit: a 64 x 5 frame takes a
// roisize of 3 to 5.
void CheckRoisize(int roisize, int width, int height) {
  if (roisize < 3 || roisize > width || roisize > height)
    throw std::invalid_argument(SPrintf("roisize must be at least 3 and fit the %d x %d frame, got %d",
                                        width, height, roisize));
}

}  // namespace pinpoint
