#pragma once
// Device PSF over a model type: each operation launches the model's per-spot body (PSFSpotOps.h,
// the same bodies the host PSFImpl runs) with one device thread per spot on the given stream, and
// returns once the launch is enqueued. An empty batch launches nothing. The calibration is read
// through GetCalibration, which SimpleCalibrationPSF supplies.

#include "core/Dispatch.h"
#include "psf/CUDA_PSF.h"
#include "psf/PSFSpotOps.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pinpoint {

template <typename Model, typename Calibration, typename SampleOffset>
class CUDA_PSFImpl : public CUDA_PSF {
 public:
  using ModelType = Model;
  using CalibrationType = Calibration;

  // The shape is {roisize, roisize}.
  CUDA_PSFImpl(std::vector<int> sampleIndexDims, int numConstants, int thetaSize,
               std::string thetaFormat)
      : CUDA_PSF(std::move(sampleIndexDims), numConstants, thetaSize, std::move(thetaFormat)),
        roisize(SampleIndexDims().empty() ? 0 : SampleIndexDims()[0]) {}

  void FisherMatrix(const float* theta, const float* constants, const int* /*roipos*/,
                    int numspots, float* fisher, device::Stream stream) override {
    Launch(numspots, FisherMatrixOp<Model>{Settings(), theta, constants, fisher}, stream);
  }

  void ExpectedValue(float* ev, const float* theta, const float* constants, const int* /*roipos*/,
                     int numspots, device::Stream stream) override {
    Launch(numspots, ExpectedValueOp<Model>{Settings(), ev, theta, constants}, stream);
  }

  void Derivatives(float* deriv, float* ev, const float* theta, const float* constants,
                   const int* /*roipos*/, int numspots, device::Stream stream) override {
    Launch(numspots, DerivativesOp<Model>{Settings(), deriv, ev, theta, constants}, stream);
  }

  void MLE(const float* sample, const float* constants, const int* /*roipos*/,
           const float* initial, float* theta, int* iterations, int numspots, int maxIterations,
           float levMarLambda, float* trace, int traceBufLen, device::Stream stream) override {
    Launch(numspots,
           MLEOp<Model>{{Settings(), sample, constants, initial, maxIterations, levMarLambda,
                         trace, traceBufLen},
                        theta,
                        iterations},
           stream);
  }

  void MLEResults(const float* sample, const float* constants, const int* roipos,
                  const float* initial, void* results, int numspots, int maxIterations,
                  float levMarLambda, float* trace, int traceBufLen,
                  device::Stream stream) override {
    using Result = FitResult<typename Model::Theta>;
    Launch(numspots,
           MLEResultsOp<Model>{{Settings(), sample, constants, initial, maxIterations,
                                levMarLambda, trace, traceBufLen},
                               roipos,
                               static_cast<Result*>(results)},
           stream);
  }

  virtual const Calibration* GetCalibration() const = 0;

  int RoiSize() const { return roisize; }

 protected:
  PSFSpotSettings<Model> Settings() const { return {*GetCalibration(), roisize, NumConstants()}; }

  template <typename Op>
  static void Launch(int numspots, const Op& op, device::Stream stream) {
    if (numspots < 0) throw std::invalid_argument("device PSF: negative spot count");
    if (numspots > 0) CUDA_LambdaKernel(numspots, op, 0, stream);
  }

  SampleOffset sampleOffset;
  int roisize;
};

}  // namespace pinpoint
