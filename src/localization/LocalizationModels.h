#pragma once
// The model a localization task fits, made from the task's calibration: the symmetric 2D Gaussian
// with fitted background for a width sigma, the astigmatic 3D Gaussian for a Gauss3D_Calibration,
// the 2D Gaussian with its width fitted too for a FreeWidth, the cubic-spline PSF for a
// SplineCalibration (its coefficients in the memory the fits run on).

#include "core/EstimationResult.h"
#include "core/HostDevice.h"
#include "psf/Gauss2DModel.h"
#include "psf/Gauss2DSigmaModel.h"
#include "psf/Gauss3DModel.h"
#include "psf/SplineModel.h"

namespace pinpoint {

// The width-fitting model's calibration: the width its fits start from.
struct FreeWidth {
  float initialSigma;
};

template <typename Calibration>
struct LocalizationModelOf;

template <>
struct LocalizationModelOf<FreeWidth> {
  using Model = Gauss2D_Model_XYIBgSigma<float>;
  PINPOINT_HD static Model Make(FreeWidth width, int roisize) { return Model{width.initialSigma, roisize}; }
};

template <>
struct LocalizationModelOf<float> {
  using Model = Gauss2D_Model_XYIBg<float>;
  PINPOINT_HD static Model Make(float sigma, int roisize) { return Model{sigma, roisize}; }
};

template <>
struct LocalizationModelOf<Gauss3D_Calibration> {
  using Model = Gauss2D_Model_XYZIBg<float>;
  PINPOINT_HD static Model Make(const Gauss3D_Calibration& calibration, int roisize) {
    return Model{roisize, calibration};
  }
};

template <>
struct LocalizationModelOf<SplineCalibration> {
  using Model = Spline_Model_XYZIBg<float>;
  PINPOINT_HD static Model Make(const SplineCalibration& spline, int roisize) { return Model{roisize, spline}; }
};

// The fit record of a model: EstimationResult4 for the 2D model, EstimationResult5 for the 3D, the
// spline and the width-fitting ones.
template <typename Calibration>
using LocalizationResultOf =
    EstimationResult<typename LocalizationModelOf<Calibration>::Model::Theta>;

}  // namespace pinpoint
