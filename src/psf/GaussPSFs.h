#pragma once
// Factories of the Gaussian PSFs. The host forms run on host threads; the device forms run on the
// device, and with `cuda` the host-interface factories return them wrapped (CUDA_PSF_Wrapper).

#include "psf/CUDA_PSF.h"
#include "psf/Gauss3DModel.h"
#include "psf/PSF.h"

#include <memory>

namespace pinpoint {

std::unique_ptr<PSF> CreateGaussPSF_XYI(int roisize, float sigma, bool cuda);
std::unique_ptr<PSF> CreateGaussPSF_XYIBg(int roisize, float sigma, bool cuda);
std::unique_ptr<PSF> CreateGaussPSF_XYZIBg(int roisize, const Gauss3D_Calibration& calib,
                                           bool cuda);
// (x, y, I, bg, sigma), fits starting at initialSigma, which must lie in the model's width range
// [0.3, roisize / 2].
std::unique_ptr<PSF> CreateGaussPSF_XYIBgSigma(int roisize, float initialSigma, bool cuda);

std::unique_ptr<CUDA_PSF> CreateCudaGaussPSF_XYI(int roisize, float sigma);
std::unique_ptr<CUDA_PSF> CreateCudaGaussPSF_XYIBg(int roisize, float sigma);
std::unique_ptr<CUDA_PSF> CreateCudaGaussPSF_XYZIBg(int roisize, const Gauss3D_Calibration& calib);
std::unique_ptr<CUDA_PSF> CreateCudaGaussPSF_XYIBgSigma(int roisize, float initialSigma);

}  // namespace pinpoint
