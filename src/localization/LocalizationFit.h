#pragma once
// The fit of one detected spot, written once for the localization task (one device thread per
// spot on a queue stream) and the host localization pipeline: the library's one fitting routine
// (EstimateSpot: the model's own starts, bounds and log-likelihood) with the localization
// settings, and the record of the spot with its ROI corner and detector score.

#include "core/HostDevice.h"
#include "core/Vector.h"
#include "estimation/EstimateSpot.h"
#include "localization/LocalizationModels.h"

#include <cstddef>
#include <cstdint>

namespace pinpoint {

constexpr int kLocalizationMaxIterations = 100;
constexpr float kLocalizationLevMarLambda = 0.1f;

// Record i from ROI i of the stack (roisize x roisize pixels per spot), its corner and score, and
// (when statuses is not null) the fit's status, which the fixed records have no room for.
template <typename Calibration>
struct FitSpot {
  using Result = LocalizationResultOf<Calibration>;

  Calibration calibration;
  int roisize;
  const float* rois;
  const int2* positions;
  const float* scores;
  Result* results;
  int32_t* statuses = nullptr;

  PINPOINT_HD void operator()(int i) const {
    const auto model = LocalizationModelOf<Calibration>::Make(calibration, roisize);
    const float* sample = rois + size_t(i) * size_t(roisize) * size_t(roisize);
    const FitSettings<float> settings{kLocalizationMaxIterations, kLocalizationLevMarLambda};
    const auto fit = EstimateSpot<kBounds | kLogLikelihood>(model, sample, nullptr, settings);
    results[i] = ToEstimationResult(fit, positions[i], scores[i]);
    if (statuses) statuses[i] = int32_t(fit.status);
  }
};

}  // namespace pinpoint
