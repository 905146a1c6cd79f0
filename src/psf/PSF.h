#pragma once
// The host PSF interface: the four operations on host buffers, for a batch of spots at once.
// Layouts (K = ThetaSize(), S = SampleCount(), all spot-major):
//   theta, initial  numspots x K        sample, ev  numspots x S (pixel r * roisize + c)
//   constants       numspots x NumConstants()       roipos  numspots x SampleIndexDims().size()
//   deriv           numspots x K x S    fisher  numspots x K x K, row-major
//   iterations      numspots            trace   numspots x traceBufLen x K
// ev in Derivatives and initial, iterations, trace in MLE (initial, roipos and trace in
// MLEResults) may be null.

#include "psf/PSFBase.h"

namespace pinpoint {

class PSF : public PSFBase {
 public:
  using PSFBase::PSFBase;

  virtual void FisherMatrix(const float* theta, const float* constants, const int* roipos,
                            int numspots, float* fisher) = 0;
  virtual void ExpectedValue(float* ev, const float* theta, const float* constants,
                             const int* roipos, int numspots) = 0;
  virtual void Derivatives(float* deriv, float* ev, const float* theta, const float* constants,
                           const int* roipos, int numspots) = 0;
  // Fits every sample from initial (or, when null, the model's own start) and writes theta, the
  // iteration counts and the trace rows the estimator reaches; rows it does not reach keep their
  // contents.
  virtual void MLE(const float* sample, const float* constants, const int* roipos,
                   const float* initial, float* theta, int* iterations, int numspots,
                   int maxIterations, float levMarLambda, float* trace, int traceBufLen) = 0;
  // MLE, and for every spot its record at the estimate: bounds, log-likelihood, ROI position
  // (roipos[s] when roipos is not null) and status. results holds numspots records of 3K + 6
  // words (FitResult<Vector<float, K>>, EstimationResult.h).
  virtual void MLEResults(const float* sample, const float* constants, const int* roipos,
                          const float* initial, void* results, int numspots, int maxIterations,
                          float levMarLambda, float* trace, int traceBufLen) = 0;
};

}  // namespace pinpoint
