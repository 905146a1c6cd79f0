#pragma once
// The calibrations whose fits the host localization pipeline runs on the host target's code
// (core/HostTarget.h): LocalizationFits.cpp beside this header compiles FitSpot of each once per
// target. The fits of a calibration not listed here run on the baseline code.

#include "localization/LocalizationFit.h"

#include <type_traits>

namespace pinpoint {

template <typename Calibration>
constexpr bool kFitsOnHostTargets = std::is_same_v<Calibration, float> ||
                                    std::is_same_v<Calibration, FreeWidth> ||
                                    std::is_same_v<Calibration, Gauss3D_Calibration> ||
                                    std::is_same_v<Calibration, SplineCalibration>;

}  // namespace pinpoint
