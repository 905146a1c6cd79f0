#pragma once
// The models whose host PSF operations (PSFImpl.h) run on the host target's code
// (core/HostTarget.h): the units beside this header compile them once per target, one model per
// unit. The operations of a model not listed here run on the baseline code.

#include "psf/Gauss2DModel.h"
#include "psf/Gauss2DSigmaModel.h"
#include "psf/Gauss3DModel.h"
#include "psf/SplineModel.h"

namespace pinpoint {

template <typename Model>
constexpr bool kPSFOnHostTargets = false;
template <>
constexpr bool kPSFOnHostTargets<Gauss2D_Model_XYI<float>> = true;
template <>
constexpr bool kPSFOnHostTargets<Gauss2D_Model_XYIBg<float>> = true;
template <>
constexpr bool kPSFOnHostTargets<Gauss2D_Model_XYZIBg<float>> = true;
template <>
constexpr bool kPSFOnHostTargets<Gauss2D_Model_XYIBgSigma<float>> = true;
template <>
constexpr bool kPSFOnHostTargets<Spline_Model_XYZIBg<float>> = true;

}  // namespace pinpoint
