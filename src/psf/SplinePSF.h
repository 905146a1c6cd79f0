#pragma once
// Factory of the cubic-spline PSF objects (Spline_CreatePSF): the host form runs on host threads
// with its own copy of the coefficients; the device form keeps them in device memory and, with
// `cuda`, comes wrapped for the host interface.

#include "psf/PSF.h"
#include "psf/PSFModelTraits.h"
#include "psf/SplineModel.h"

#include <memory>

namespace pinpoint {

template <typename T>
struct PSFModelTraits<Spline_Model_XYZIBg<T>> {
  using Calibration = SplineCalibration;  // its coefficients in the memory the PSF runs on
  static constexpr const char* thetaFormat = "x,y,z,I,bg";
  static constexpr int numConstants = 0;
  PINPOINT_HD static Spline_Model_XYZIBg<T> Build(const SplineCalibration& spline, int roisize,
                                                  const T*) {
    return {roisize, spline};
  }
};

// Throws std::invalid_argument for a calibration CheckSplineCalibration refuses or a roisize below
// 1 or above the spline's nx or ny.
std::unique_ptr<PSF> CreateSplinePSF(const SplineCalibration& calibration, int roisize, bool cuda);

// The check of CreateSplinePSF for the ROI size (also the localizer's).
void CheckSplineRoisize(const SplineCalibration& calibration, int roisize);

}  // namespace pinpoint
