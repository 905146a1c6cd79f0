/*
 * Turns a caller's settings into a configuration that owns its data, or throws
 * std::invalid_argument at the first value it rejects. CheckedConfig tests the plain fields first,
 * then copies the settings, clears the copied pointers and fills vectors from the caller's arrays,
 * with extra checks for the spline and structured-illumination models. The map and ROI checks are
 * separate functions, so they can also be applied to values that arrive after construction.
 */
#include "localization/LocalizerConfig.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/StringUtil.h"
#include "psf/SplineCoefficients.h"

namespace pinpoint {
namespace {

// The message is an argument, so it is formatted even when the check passes; whatever it reads
// must be valid in both cases.
void Require(bool ok, const std::string& message) {
  if (!ok) throw std::invalid_argument(message);
}

bool Finite(float v) { return std::isfinite(v); }

}  // namespace

// The null test must come first because the loop reads the three arrays at every index below n. It
// stops at the first bad pixel and writes nothing, so a caller that checks before copying keeps
// its old maps on failure.
void CheckCameraMaps(const float* offset, const float* gain, const float* variance, size_t n) {
  Require(offset && gain && variance, "offsetMap, gainMap and varianceMap: give all three");
  for (size_t i = 0; i < n; ++i) {
    Require(Finite(offset[i]), SPrintf("offsetMap: pixel %zu is not finite", i));
    Require(Finite(gain[i]) && gain[i] > 0,
            SPrintf("gainMap: pixel %zu must be positive and finite, got %g", i, double(gain[i])));
    Require(Finite(variance[i]) && variance[i] >= 0,
            SPrintf("varianceMap: pixel %zu must be finite and not negative, got %g", i, double(variance[i])));
  }
}

void CheckSplineFitRoi(const SplineCalibration& spline, int roisize) {
  // Integer division rounds down to whole pixels: nx = 27, ny = 25 with 2 samples per pixel gives
  // 25 / 2 = 12. samplesPerPixel must not be zero here, so CheckedConfig runs
  // CheckSplineCalibration first.
  const int splineRoi = std::min(spline.nx, spline.ny) / spline.samplesPerPixel;
  Require(roisize <= splineRoi,
          SPrintf("the fit ROI (%d x %d pixels) is larger than the spline's ROI (%d x %d pixels); "
                  "give a ROI size of at most %d or a spline calibrated over a larger ROI",
                  roisize, roisize, spline.nx / spline.samplesPerPixel, spline.ny / spline.samplesPerPixel,
                  splineRoi));
}

int LocalizerConfig::Window() const {
  if (!IsSilm()) return 1;
  // Falls back on the copied patterns, so it is meaningful only once they are filled: 6 patterns
  // give 6 with frameWindow 0, and 4 with frameWindow 4.
  return settings.frameWindow > 0 ? settings.frameWindow : int(patterns.size());
}

LocalizerConfig CheckedConfig(const LocalizerSettings& s) {
  Require(s.width >= 1 && s.height >= 1, SPrintf("frame size must be at least 1 x 1, got %d x %d", s.width, s.height));
  Require(s.model >= LocalizerModel_Gauss2D && s.model <= LocalizerModel_Spline, SPrintf("model: unknown value %d", s.model));
  Require(s.device == LocalizerDevice_Cpu || s.device == LocalizerDevice_Queue, SPrintf("device: unknown value %d", s.device));
  // Sigma is not checked for the 3D Gaussian and spline models.
  Require(s.model == LocalizerModel_Gauss3D || s.model == LocalizerModel_Spline || (Finite(s.sigma) && s.sigma >= 0),
          SPrintf("sigma must be 0 (measured) or positive and finite, got %g", double(s.sigma)));
  Require(s.roisize == 0 || s.roisize >= LOCALIZER_MIN_ROISIZE,
          SPrintf("roisize %d is too small: a spot centred in its ROI sits on the fit's position limit; "
                  "the smallest that works is %d", s.roisize, LOCALIZER_MIN_ROISIZE));
  Require(s.roisize <= s.width && s.roisize <= s.height,
          SPrintf("roisize %d does not fit the %d x %d frame", s.roisize, s.width, s.height));
  Require(Finite(s.threshold) && s.threshold >= 0,
          SPrintf("threshold must be 0 (from the noise) or positive and finite, got %g", double(s.threshold)));
  Require(s.maxSpotsPerFrame >= 0, SPrintf("maxSpotsPerFrame must be 0 (no limit) or positive, got %d", s.maxSpotsPerFrame));
  // The stream count is checked only for the queue device; the host pipeline accepts any value.
  Require(s.device != LocalizerDevice_Queue || (s.numStreams >= 1 && s.numStreams <= 64),
          SPrintf("numStreams must be within 1 and 64, got %d", s.numStreams));
  Require(s.maxQueueLength >= 0, SPrintf("maxQueueLength must be 0 (20) or positive, got %d", s.maxQueueLength));
  Require(Finite(s.offset), SPrintf("offset must be finite, got %g", double(s.offset)));
  Require(Finite(s.gain) && s.gain > 0, SPrintf("gain must be positive and finite, got %g", double(s.gain)));
  Require(Finite(s.readNoise) && s.readNoise >= 0,
          SPrintf("readNoise must be finite and not negative, got %g", double(s.readNoise)));
  const int maps = int(s.offsetMap != nullptr) + int(s.gainMap != nullptr) + int(s.varianceMap != nullptr);
  Require(maps == 0 || maps == 3, "offsetMap, gainMap and varianceMap: give all three or none");

  LocalizerConfig c;
  // From here on, arrays are read through s, because the pointers in c.settings are cleared just
  // below.
  c.settings = s;
  c.settings.detector = nullptr;
  c.settings.offsetMap = c.settings.gainMap = c.settings.varianceMap = nullptr;
  c.settings.patterns = nullptr;
  c.settings.spline = nullptr;
  if (s.detector) c.detector = *s.detector;
  const size_t n = c.FramePixels();
  if (maps == 3) {
    CheckCameraMaps(s.offsetMap, s.gainMap, s.varianceMap, n);
    c.offset.assign(s.offsetMap, s.offsetMap + n);
    c.gain.assign(s.gainMap, s.gainMap + n);
    c.variance.assign(s.varianceMap, s.varianceMap + n);
  } else if (s.offset != 0 || s.gain != 1 || s.readNoise != 0) {
    // Offset 0, gain 1 and read noise 0 skip this branch, leaving the maps empty, which
    // HasCamera() reports as no camera.
    c.offset.assign(n, s.offset);
    c.gain.assign(n, s.gain);
    // The maps hold variance, so the read noise is squared: 1.5 becomes 2.25.
    c.variance.assign(n, s.readNoise * s.readNoise);
  }

  if (s.model == LocalizerModel_Spline) {
    Require(s.spline != nullptr, "spline is null (the spline model needs its calibration)");
    try {
      CheckSplineCalibration(*s.spline);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(std::string("spline: ") + e.what());
    }
    c.spline = *s.spline;
    // The size_t cast comes first so the whole product is computed in size_t; a 10 x 10 x 20 grid
    // copies 128,000 floats.
    c.splineCoefficients.assign(s.spline->coefficients,
                                s.spline->coefficients + size_t(s.spline->nx) * s.spline->ny * s.spline->nz * 64);
    // Spline() supplies the address of the owned copy on request, so no stored pointer can outlive
    // the caller's array or go stale when the config is copied.
    c.spline.coefficients = nullptr;
    CheckSplineFitRoi(c.spline, s.roisize);
    if (s.detector) CheckSplineFitRoi(c.spline, s.detector->roisize);
  }

  if (s.model == LocalizerModel_Silm) {
    Require(s.patterns != nullptr, "patterns is null (the structured-illumination model needs them)");
    Require(s.numPatterns >= 1 && s.numPatterns <= LOCALIZER_MAX_PATTERNS,
            SPrintf("numPatterns must be within 1 and %d, got %d", LOCALIZER_MAX_PATTERNS, s.numPatterns));
    for (int p = 0; p < s.numPatterns; ++p) {
      const SILM_Modulation& m = s.patterns[p];
      // A positive relint also keeps the cycle sum that QueuePatternTable divides by above zero:
      // 2, 1, 1 becomes 0.5, 0.25, 0.25.
      Require(Finite(m.kx) && Finite(m.ky) && Finite(m.depth) && Finite(m.phase) && Finite(m.relint) && m.relint > 0,
              SPrintf("pattern %d: kx, ky, depth and phase must be finite and relint positive", p));
    }
    c.patterns.assign(s.patterns, s.patterns + s.numPatterns);
    Require(s.frameWindow >= 0, SPrintf("frameWindow must be 0 (the number of patterns) or positive, got %d", s.frameWindow));
    Require(Finite(s.minFrameIntensity), "minFrameIntensity must be finite");
    Require(s.maxIterations >= 0 && s.maxIterations <= PINPOINT_MAX_ITERATIONS,
            SPrintf("maxIterations must be within 0 and %d, got %d", PINPOINT_MAX_ITERATIONS, s.maxIterations));
    // Replaced only after the range check, and only for this model; elsewhere a 0 stays 0.
    if (c.settings.maxIterations == 0) c.settings.maxIterations = 50;
  }
  return c;
}

}  // namespace pinpoint
