#pragma once
// Factories of the Gaussian PSFs: host PSFs, or (cuda) device PSFs presented as host PSFs.

#include "psf/Gauss3DModel.h"
#include "psf/PSF.h"

#include <memory>

namespace pinpoint {

std::unique_ptr<PSF> CreateGaussPSF_XYI(int roisize, float sigma, bool cuda);
std::unique_ptr<PSF> CreateGaussPSF_XYIBg(int roisize, float sigma, bool cuda);
std::unique_ptr<PSF> CreateGaussPSF_XYZIBg(int roisize, const Gauss3D_Calibration& calib,
                                           bool cuda);

}  // namespace pinpoint
