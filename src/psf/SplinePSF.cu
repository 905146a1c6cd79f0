#include "psf/SplinePSF.h"

#include "core/DeviceVector.h"
#include "core/StringUtil.h"
#include "psf/CUDA_PSFImpl.h"
#include "psf/CUDA_PSF_Wrapper.h"
#include "psf/PSFImpl.h"
#include "psf/SampleOffset.h"
#include "psf/SplineCoefficients.h"

#include <stdexcept>
#include <vector>

namespace pinpoint {
namespace {

using Model = Spline_Model_XYZIBg<float>;

size_t CoefficientCount(const SplineCalibration& s) { return size_t(s.nx) * s.ny * s.nz * 64; }

// The host copy of the coefficients, made like a DeviceVector's: (count, source).
struct HostCoefficients {
  HostCoefficients(size_t n, const float* src) : values(src, src + n) {}
  std::vector<float> values;
};

float* DataOf(HostCoefficients& v) { return v.values.data(); }
float* DataOf(DeviceVector<float>& v) { return v.ptr(); }

// A PSF implementation (PSFImpl or CUDA_PSFImpl over the spline model) owning its coefficients in
// Storage (a host or a device vector), which the calibration it hands the spot bodies points into.
template <typename Base, typename Storage>
class OwningSplinePSF final : public Base {
 public:
  OwningSplinePSF(const SplineCalibration& calibration, int roisize)
      : Base({roisize, roisize}, 0, Model::K, PSFModelTraits<Model>::thetaFormat),
        coefficients_(CoefficientCount(calibration), calibration.coefficients),
        calibration_(calibration) {
    calibration_.coefficients = DataOf(coefficients_);
  }

  const SplineCalibration* GetCalibration() const override { return &calibration_; }

 private:
  Storage coefficients_;
  SplineCalibration calibration_;
};

using HostSplinePSF = OwningSplinePSF<PSFImpl<Model, SplineCalibration, SampleOffset_None<float>>,
                                      HostCoefficients>;
using DeviceSplinePSF =
    OwningSplinePSF<CUDA_PSFImpl<Model, SplineCalibration, SampleOffset_None<float>>,
                    DeviceVector<float>>;

}  // namespace

void CheckSplineRoisize(const SplineCalibration& s, int roisize) {
  const int f = s.samplesPerPixel;
  if (roisize < 1 || roisize * f > s.nx || roisize * f > s.ny)
    throw std::invalid_argument(SPrintf(
        "the fit ROI (%d pixels) must lie within the spline's ROI (%d x %d pixels)", roisize,
        s.nx / f, s.ny / f));
}

std::unique_ptr<PSF> CreateSplinePSF(const SplineCalibration& calibration, int roisize, bool cuda) {
  CheckSplineCalibration(calibration);
  CheckSplineRoisize(calibration, roisize);
  if (cuda)
    return std::make_unique<CUDA_PSF_Wrapper>(std::make_unique<DeviceSplinePSF>(calibration, roisize));
  return std::make_unique<HostSplinePSF>(calibration, roisize);
}

}  // namespace pinpoint
