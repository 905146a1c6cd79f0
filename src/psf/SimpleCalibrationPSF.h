#pragma once
// A PSF implementation (PSFImpl on the host, CUDA_PSFImpl on the device) that holds one
// calibration value: the Gaussian width for the 2D models, the width curves for the 3D model.

#include <string>
#include <utility>
#include <vector>

namespace pinpoint {

template <typename Base>
class SimpleCalibrationPSF : public Base {
 public:
  using Calibration = typename Base::CalibrationType;

  SimpleCalibrationPSF(const Calibration& calib, std::vector<int> sampleIndexDims,
                       int numConstants, int thetaSize, std::string thetaFormat)
      : Base(std::move(sampleIndexDims), numConstants, thetaSize, std::move(thetaFormat)),
        calib(calib) {}

  const Calibration* GetCalibration() const override { return &calib; }

 private:
  Calibration calib;
};

}  // namespace pinpoint
