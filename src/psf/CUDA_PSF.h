#pragma once
// The device PSF interface: the four PSF operations on device buffers (layouts of PSF.h), enqueued
// on a device stream and asynchronous to the host. Results are valid once the stream's work has
// completed.
//
// The base class keeps per-spot scratch (a derivative and an expected-value buffer for up to
// MaxSpots() spots) for its default MLE, which does not estimate: it evaluates the derivatives
// maxIterations times, for subclasses that offer no estimator of their own. SetMaxSpots and MLE
// change the PSF and must not run concurrently with other calls on it.

#include "core/DeviceVector.h"
#include "core/device/Runtime.h"
#include "psf/PSFBase.h"

#include <memory>

namespace pinpoint {

class CUDA_PSF : public PSFBase {
 public:
  using PSFBase::PSFBase;
  ~CUDA_PSF() override;

  virtual void FisherMatrix(const float* theta, const float* constants, const int* roipos,
                            int numspots, float* fisher, device::Stream stream) = 0;
  virtual void ExpectedValue(float* ev, const float* theta, const float* constants,
                             const int* roipos, int numspots, device::Stream stream) = 0;
  virtual void Derivatives(float* deriv, float* ev, const float* theta, const float* constants,
                           const int* roipos, int numspots, device::Stream stream) = 0;
  virtual void MLE(const float* sample, const float* constants, const int* roipos,
                   const float* initial, float* theta, int* iterations, int numspots,
                   int maxIterations, float levMarLambda, float* trace, int traceBufLen,
                   device::Stream stream);
  // MLE with each spot's record (PSF::MLEResults; results is device memory). The base class has
  // no estimator and throws std::logic_error.
  virtual void MLEResults(const float* sample, const float* constants, const int* roipos,
                          const float* initial, void* results, int numspots, int maxIterations,
                          float levMarLambda, float* trace, int traceBufLen,
                          device::Stream stream);
  // Sizes the scratch for n spots. A failed allocation throws and keeps the previous scratch and
  // capacity.
  virtual void SetMaxSpots(int n);

  int MaxSpots() const { return maxSpots; }

 protected:
  struct Scratch {
    DeviceVector<float> derivatives;     // ThetaSize() x SampleCount() x maxSpots
    DeviceVector<float> expectedValues;  // SampleCount() x maxSpots
  };
  const Scratch* GetScratch() const { return scratch.get(); }

 private:
  int maxSpots = 0;
  std::unique_ptr<Scratch> scratch;
};

}  // namespace pinpoint
