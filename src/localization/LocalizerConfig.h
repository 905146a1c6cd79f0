#pragma once
// A localizer's settings, checked and copied (camera maps, patterns and detector included), so the
// caller's arrays may go once the localizer is made.

#include <pinpoint/pinpoint.h>

#include <optional>
#include <vector>

namespace pinpoint {

struct LocalizerConfig {
  LocalizerSettings settings{};  // its pointers are cleared: the copies below stand for them
  std::optional<SpotDetectorConfig> detector;
  // The camera as per-pixel maps (the scalar camera at every pixel); empty without a camera.
  std::vector<float> offset, gain, variance;
  std::vector<SILM_Modulation> patterns;  // as given: frame k is lit by patterns[k mod P]
  // The spline model's calibration and its coefficients (host memory).
  SplineCalibration spline{};
  std::vector<float> splineCoefficients;

  int Width() const { return settings.width; }
  int Height() const { return settings.height; }
  size_t FramePixels() const { return size_t(settings.width) * size_t(settings.height); }
  bool HasCamera() const { return !offset.empty(); }
  bool IsSilm() const { return settings.model == LocalizerModel_Silm; }
  bool Is3D() const { return settings.model == LocalizerModel_Gauss3D; }
  bool IsSpline() const { return settings.model == LocalizerModel_Spline; }
  // The spline's calibration over the host copy of its coefficients.
  SplineCalibration Spline() const {
    SplineCalibration s = spline;
    s.coefficients = splineCoefficients.data();
    return s;
  }
  int Window() const;  // frames per fit: the SILM window, else 1
  int MaxQueueLength() const { return settings.maxQueueLength > 0 ? settings.maxQueueLength : 20; }
};

// Throws std::invalid_argument naming the field for settings a localizer cannot run.
LocalizerConfig CheckedConfig(const LocalizerSettings& settings);

// Width x height camera maps as a localizer keeps them (offset, gain, variance); throws
// std::invalid_argument naming the map and pixel for values it cannot use.
// A fit ROI of roisize pixels (0: not given yet, accepted) within the spline's ROI; throws
// std::invalid_argument naming both sizes.
void CheckSplineFitRoi(const SplineCalibration& spline, int roisize);

void CheckCameraMaps(const float* offset, const float* gain, const float* variance, size_t pixels);

}  // namespace pinpoint
