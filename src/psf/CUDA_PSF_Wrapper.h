#pragma once
// Presents a device PSF as a host PSF: every operation copies the caller's host buffers to the
// device, runs the wrapped PSF on the default stream and copies the results back. Output buffers
// the caller gives are copied in as well, so elements the device operation does not write (trace
// rows a fit does not reach) come back unchanged, as on the host path. Optional buffers the caller
// leaves null are not allocated, and reach the device PSF as null. A convenience path: it
// allocates per call.

#include "psf/CUDA_PSF.h"
#include "psf/PSF.h"

#include <memory>

namespace pinpoint {

class CUDA_PSF_Wrapper : public PSF {
 public:
  // Takes ownership of psf and copies its shape, counts and parameter names.
  explicit CUDA_PSF_Wrapper(std::unique_ptr<CUDA_PSF> psf);

  void FisherMatrix(const float* theta, const float* constants, const int* roipos, int numspots,
                    float* fisher) override;
  void ExpectedValue(float* ev, const float* theta, const float* constants, const int* roipos,
                     int numspots) override;
  void Derivatives(float* deriv, float* ev, const float* theta, const float* constants,
                   const int* roipos, int numspots) override;
  void MLE(const float* sample, const float* constants, const int* roipos, const float* initial,
           float* theta, int* iterations, int numspots, int maxIterations, float levMarLambda,
           float* trace, int traceBufLen) override;
  void MLEResults(const float* sample, const float* constants, const int* roipos,
                  const float* initial, void* results, int numspots, int maxIterations,
                  float levMarLambda, float* trace, int traceBufLen) override;

  CUDA_PSF& Wrapped() const { return *psf; }

 private:
  std::unique_ptr<CUDA_PSF> psf;
};

}  // namespace pinpoint
