/*
 * Turns each batch call into one function object that holds a copy of the settings and the
 * caller's buffer pointers, then runs it once per spot index through RunSpots. Settings() gathers
 * the calibration, ROI size and constant count afresh for each call. The caller's buffers must
 * stay valid until the call returns.
 */
#pragma once
// Host PSF over a model type: every operation runs the model's per-spot body (PSFSpotOps.h) for
// each spot as a host task, on the host target's code for the models psf/host_kernels/PSFModels.h
// lists (core/HostTarget.h), and returns when all spots are done. The calibration is read through
// GetCalibration, which SimpleCalibrationPSF supplies.

#include "core/Dispatch.h"
#include "core/HostTarget.h"
#include "psf/PSF.h"
#include "psf/PSFSpotOps.h"
#include "psf/host_kernels/PSFModels.h"

#include <string>
#include <utility>
#include <vector>

namespace pinpoint {

// The ops stride theta by Model::K and images by roisize * roisize, not by ThetaSize() and
// SampleCount(), so the constructor arguments must agree with the model: K = 4 and shape {7, 7}
// mean 4 and 49 floats per spot.
template <typename Model, typename Calibration, typename SampleOffset>
class PSFImpl : public PSF {
 public:
  using ModelType = Model;
  using CalibrationType = Calibration;

  // The shape is {roisize, roisize}.
  PSFImpl(std::vector<int> sampleIndexDims, int numConstants, int thetaSize,
          std::string thetaFormat)
      : PSF(std::move(sampleIndexDims), numConstants, thetaSize, std::move(thetaFormat)),
        roisize(SampleIndexDims().empty() ? 0 : SampleIndexDims()[0]) {}

  void FisherMatrix(const float* theta, const float* constants, const int* /*roipos*/,
                    int numspots, float* fisher) override {
    // The op is filled by member position, and theta and constants have the same type, so swapping
    // them would still compile.
    RunSpots(numspots, FisherMatrixOp<Model>{Settings(), theta, constants, fisher});
  }

  void ExpectedValue(float* ev, const float* theta, const float* constants, const int* /*roipos*/,
                     int numspots) override {
    RunSpots(numspots, ExpectedValueOp<Model>{Settings(), ev, theta, constants});
  }

  void Derivatives(float* deriv, float* ev, const float* theta, const float* constants,
                   const int* /*roipos*/, int numspots) override {
    RunSpots(numspots, DerivativesOp<Model>{Settings(), deriv, ev, theta, constants});
  }

  void MLE(const float* sample, const float* constants, const int* /*roipos*/,
           const float* initial, float* theta, int* iterations, int numspots, int maxIterations,
           float levMarLambda, float* trace, int traceBufLen) override {
    // The inner braces fill the PSFSpotFit part, which MLEResultsOp has too; this op requests the
    // estimate without bounds or log-likelihood.
    RunSpots(numspots,
             MLEOp<Model>{{Settings(), sample, constants, initial, maxIterations, levMarLambda,
                           trace, traceBufLen},
                          theta,
                          iterations});
  }

  void MLEResults(const float* sample, const float* constants, const int* roipos,
                  const float* initial, void* results, int numspots, int maxIterations,
                  float levMarLambda, float* trace, int traceBufLen) override {
    using Result = FitResult<typename Model::Theta>;
    // roipos is only copied into the record and does not affect the fit. The cast needs results to
    // point to records for this model's Theta, 18 words each for K = 4.
    RunSpots(numspots,
             MLEResultsOp<Model>{{Settings(), sample, constants, initial, maxIterations,
                                  levMarLambda, trace, traceBufLen},
                                 roipos,
                                 static_cast<Result*>(results)});
  }

  virtual const Calibration* GetCalibration() const = 0;

  int RoiSize() const { return roisize; }

 protected:
  // Dereferences the pointer and copies the calibration into the op, so GetCalibration must not
  // return null.
  PSFSpotSettings<Model> Settings() const { return {*GetCalibration(), roisize, NumConstants()}; }

  template <typename Op>
  static void RunSpots(int numspots, const Op& op) {
    if constexpr (kPSFOnHostTargets<Model>)
      RunHostItems(numspots, op);
    else
      Kernel1D(numspots, false, op);
  }

  SampleOffset sampleOffset;
  int roisize;
};

}  // namespace pinpoint
