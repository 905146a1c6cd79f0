// The Gaussian PSFs: SimpleCalibrationPSF over PSFImpl of each model, with the shape
// {roisize, roisize} and the model's parameter names and constants.

#include "psf/GaussPSFs.h"

#include "psf/PSFImpl.h"
#include "psf/PSFModelTraits.h"
#include "psf/SampleOffset.h"
#include "psf/SimpleCalibrationPSF.h"

#include <stdexcept>

namespace pinpoint {
namespace {

template <typename Model>
std::unique_ptr<PSF> CreateGaussPSF(int roisize,
                                    const typename PSFModelTraits<Model>::Calibration& calib,
                                    bool cuda) {
  using Traits = PSFModelTraits<Model>;
  using HostPSF = SimpleCalibrationPSF<
      PSFImpl<Model, typename Traits::Calibration, SampleOffset_None<float>>>;
  if (cuda) throw std::runtime_error("device PSFs are not available yet");
  return std::make_unique<HostPSF>(calib, std::vector<int>{roisize, roisize}, Traits::numConstants,
                                   Model::K, Traits::thetaFormat);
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

}  // namespace pinpoint
