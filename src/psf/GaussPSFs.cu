// The Gaussian PSFs: SimpleCalibrationPSF over PSFImpl (host) or CUDA_PSFImpl (device) of each
// model, with the shape {roisize, roisize} and the model's parameter names and constants.

#include "psf/GaussPSFs.h"

#include "core/StringUtil.h"
#include "psf/CUDA_PSFImpl.h"
#include "psf/CUDA_PSF_Wrapper.h"
#include "psf/PSFImpl.h"
#include "psf/PSFModelTraits.h"
#include "psf/SampleOffset.h"
#include "psf/SimpleCalibrationPSF.h"

#include <stdexcept>
#include <string>

namespace pinpoint {
namespace {

template <template <typename, typename, typename> class Impl, typename Model>
using GaussPSF = SimpleCalibrationPSF<
    Impl<Model, typename PSFModelTraits<Model>::Calibration, SampleOffset_None<float>>>;

// A ROI without pixels is refused here; PSFBase refuses one with more pixels than an int counts.
void CheckRoisize(int roisize) {
  if (roisize < 1)
    throw std::invalid_argument("roisize must be at least 1, not " + std::to_string(roisize));
}

template <template <typename, typename, typename> class Impl, typename Model>
auto MakeGaussPSF(int roisize, const typename PSFModelTraits<Model>::Calibration& calib) {
  using Traits = PSFModelTraits<Model>;
  CheckRoisize(roisize);
  return std::make_unique<GaussPSF<Impl, Model>>(calib, std::vector<int>{roisize, roisize},
                                                 Traits::numConstants, Model::K,
                                                 Traits::thetaFormat);
}

template <typename Model>
std::unique_ptr<PSF> CreateGaussPSF(int roisize,
                                    const typename PSFModelTraits<Model>::Calibration& calib,
                                    bool cuda) {
  if (cuda)
    return std::make_unique<CUDA_PSF_Wrapper>(MakeGaussPSF<CUDA_PSFImpl, Model>(roisize, calib));
  return MakeGaussPSF<PSFImpl, Model>(roisize, calib);
}

// The free-width fit starts inside its width range (a start outside would be clamped after the
// first step, so the caller's start would silently not be the one used).
void CheckInitialSigma(int roisize, float initialSigma) {
  using Model = Gauss2D_Model_XYIBgSigma<float>;
  CheckRoisize(roisize);
  const float hi = Model{initialSigma, roisize}.MaxSigma();
  if (!(initialSigma >= Model::kMinSigma && initialSigma <= hi))
    throw std::invalid_argument(SPrintf("initialSigma must lie in [%g, roisize / 2 = %g], not %g",
                                        double(Model::kMinSigma), double(hi),
                                        double(initialSigma)));
}

}  // namespace

std::unique_ptr<PSF> CreateGaussPSF_XYI(int roisize, float sigma, bool cuda) {
  return CreateGaussPSF<Gauss2D_Model_XYI<float>>(roisize, sigma, cuda);
}

std::unique_ptr<PSF> CreateGaussPSF_XYIBg(int roisize, float sigma, bool cuda) {
  return CreateGaussPSF<Gauss2D_Model_XYIBg<float>>(roisize, sigma, cuda);
}

std::unique_ptr<PSF> CreateGaussPSF_XYZIBg(int roisize, const Gauss3D_Calibration& calib,
                                           bool cuda) {
  return CreateGaussPSF<Gauss2D_Model_XYZIBg<float>>(roisize, calib, cuda);
}

std::unique_ptr<PSF> CreateGaussPSF_XYIBgSigma(int roisize, float initialSigma, bool cuda) {
  CheckInitialSigma(roisize, initialSigma);
  return CreateGaussPSF<Gauss2D_Model_XYIBgSigma<float>>(roisize, initialSigma, cuda);
}

std::unique_ptr<CUDA_PSF> CreateCudaGaussPSF_XYI(int roisize, float sigma) {
  return MakeGaussPSF<CUDA_PSFImpl, Gauss2D_Model_XYI<float>>(roisize, sigma);
}

std::unique_ptr<CUDA_PSF> CreateCudaGaussPSF_XYIBg(int roisize, float sigma) {
  return MakeGaussPSF<CUDA_PSFImpl, Gauss2D_Model_XYIBg<float>>(roisize, sigma);
}

std::unique_ptr<CUDA_PSF> CreateCudaGaussPSF_XYZIBg(int roisize, const Gauss3D_Calibration& calib) {
  return MakeGaussPSF<CUDA_PSFImpl, Gauss2D_Model_XYZIBg<float>>(roisize, calib);
}

std::unique_ptr<CUDA_PSF> CreateCudaGaussPSF_XYIBgSigma(int roisize, float initialSigma) {
  CheckInitialSigma(roisize, initialSigma);
  return MakeGaussPSF<CUDA_PSFImpl, Gauss2D_Model_XYIBgSigma<float>>(roisize, initialSigma);
}

}  // namespace pinpoint
