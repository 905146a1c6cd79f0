/*
 * Runs a device PSF on host arrays. Each operation uploads its arguments into buffers of its own,
 * enqueues the wrapped call on the default stream, checks for a launch error and copies the
 * outputs back. The wrapped call is asynchronous, so the copy back has to be ordered after the
 * stream's work. The device buffers are local to the call: nothing is reused between calls, and
 * each one pays for its allocations and transfers.
 */
#include "psf/CUDA_PSF_Wrapper.h"

#include "core/DeviceError.h"
#include "core/DeviceVector.h"

#include <cstdint>
#include <stdexcept>
#include <utility>

namespace pinpoint {
namespace {

// A device copy of a host buffer of n elements; an empty vector (null device pointer) for a null
// buffer or n = 0.
template <typename T>
DeviceVector<T> CopyIn(const T* host, size_t n) {
  return host && n > 0 ? DeviceVector<T>(n, host) : DeviceVector<T>();
}

template <typename T>
void CopyOut(const DeviceVector<T>& device, T* host) {
  // An empty device buffer means that CopyIn had nothing to upload, so there is nothing to bring
  // back either.
  if (host && device.size() > 0) device.CopyToHost(host);
}

// Launch failures of the wrapped operation surface as errors rather than as stale outputs.
void CheckLaunch() { CheckCUDAError(device::GetLastError()); }

// Widens before multiplying, so 2,000,000 spots of 1280 values give 2.56e9 instead of overflowing
// an int. A negative count becomes 0 here, not a huge size_t, but the operations still pass the
// original numspots on, and CUDA_PSFImpl rejects it at launch.
size_t Count(int numspots, size_t perSpot) { return numspots > 0 ? size_t(numspots) * perSpot : 0; }

const CUDA_PSF& Checked(const std::unique_ptr<CUDA_PSF>& psf) {
  if (!psf) throw std::invalid_argument("null CUDA_PSF handle");
  return *psf;
}

}  // namespace

// The base class is initialized before the psf member, so its shape and counts are read from
// wrapped while that still owns the object; the move comes last.
CUDA_PSF_Wrapper::CUDA_PSF_Wrapper(std::unique_ptr<CUDA_PSF> wrapped)
    : PSF(Checked(wrapped).SampleIndexDims(), wrapped->NumConstants(), wrapped->ThetaSize(),
          wrapped->ThetaFormat()),
      psf(std::move(wrapped)) {}

void CUDA_PSF_Wrapper::FisherMatrix(const float* theta, const float* constants,
                                    const int* roipos, int numspots, float* fisher) {
  const size_t K = size_t(ThetaSize());
  auto dTheta = CopyIn(theta, Count(numspots, K));
  // An output, yet uploaded as well: CopyOut returns the whole buffer, so entries the operation
  // leaves unwritten come back with the caller's values and not with whatever the device memory
  // held. The other operations treat their outputs the same way.
  auto dFisher = CopyIn<float>(fisher, Count(numspots, K * K));
  auto dConstants = CopyIn(constants, Count(numspots, NumConstants()));
  // One int per sample dimension and spot, so a PSF of shape {roisize, roisize} takes two per
  // spot.
  auto dRoipos = CopyIn(roipos, Count(numspots, SampleIndexDims().size()));
  psf->FisherMatrix(dTheta.ptr(), dConstants.ptr(), dRoipos.ptr(), numspots, dFisher.ptr(),
                    device::kDefaultStream);
  // Checked ahead of the copy, so that an error thrown here leaves the caller's array as it was.
  CheckLaunch();
  CopyOut(dFisher, fisher);
}

void CUDA_PSF_Wrapper::ExpectedValue(float* ev, const float* theta, const float* constants,
                                     const int* roipos, int numspots) {
  auto dEv = CopyIn<float>(ev, Count(numspots, SampleCount()));
  auto dTheta = CopyIn(theta, Count(numspots, ThetaSize()));
  auto dConstants = CopyIn(constants, Count(numspots, NumConstants()));
  auto dRoipos = CopyIn(roipos, Count(numspots, SampleIndexDims().size()));
  psf->ExpectedValue(dEv.ptr(), dTheta.ptr(), dConstants.ptr(), dRoipos.ptr(), numspots,
                     device::kDefaultStream);
  CheckLaunch();
  CopyOut(dEv, ev);
}

void CUDA_PSF_Wrapper::Derivatives(float* deriv, float* ev, const float* theta,
                                   const float* constants, const int* roipos, int numspots) {
  const size_t S = size_t(SampleCount());
  auto dTheta = CopyIn(theta, Count(numspots, ThetaSize()));
  auto dEv = CopyIn<float>(ev, Count(numspots, S));
  // One value per parameter and sample: 5 parameters on a 16 x 16 region make 1280 floats per
  // spot.
  auto dDeriv = CopyIn<float>(deriv, Count(numspots, ThetaSize() * S));
  auto dConstants = CopyIn(constants, Count(numspots, NumConstants()));
  auto dRoipos = CopyIn(roipos, Count(numspots, SampleIndexDims().size()));
  psf->Derivatives(dDeriv.ptr(), dEv.ptr(), dTheta.ptr(), dConstants.ptr(), dRoipos.ptr(),
                   numspots, device::kDefaultStream);
  CheckLaunch();
  CopyOut(dEv, ev);
  CopyOut(dDeriv, deriv);
}

// The starting values and the estimate have separate buffers; initial is only uploaded, and theta
// receives the result.
void CUDA_PSF_Wrapper::MLE(const float* sample, const float* constants, const int* roipos,
                           const float* initial, float* theta, int* iterations, int numspots,
                           int maxIterations, float levMarLambda, float* trace, int traceBufLen) {
  const size_t K = size_t(ThetaSize());
  auto dSample = CopyIn(sample, Count(numspots, SampleCount()));
  auto dInitial = CopyIn(initial, Count(numspots, K));
  auto dTheta = CopyIn<float>(theta, Count(numspots, K));
  auto dIterations = CopyIn<int>(iterations, Count(numspots, 1));
  // Room for traceBufLen parameter vectors per spot: 100 spots, K = 5 and a length of 20 take
  // 10,000 floats. The test on the length matters, as a negative one multiplied by the unsigned K
  // would wrap to an enormous size.
  auto dTrace = CopyIn<float>(trace, traceBufLen > 0 ? Count(numspots, K * traceBufLen) : 0);
  auto dConstants = CopyIn(constants, Count(numspots, NumConstants()));
  auto dRoipos = CopyIn(roipos, Count(numspots, SampleIndexDims().size()));
  psf->MLE(dSample.ptr(), dConstants.ptr(), dRoipos.ptr(), dInitial.ptr(), dTheta.ptr(),
           dIterations.ptr(), numspots, maxIterations, levMarLambda, dTrace.ptr(), traceBufLen,
           device::kDefaultStream);
  CheckLaunch();
  CopyOut(dTheta, theta);
  CopyOut(dTrace, trace);
  CopyOut(dIterations, iterations);
}

// The records are 3K + 6 words each (FitResult); they move as plain words.
void CUDA_PSF_Wrapper::MLEResults(const float* sample, const float* constants, const int* roipos,
                                  const float* initial, void* results, int numspots,
                                  int maxIterations, float levMarLambda, float* trace,
                                  int traceBufLen) {
  const size_t K = size_t(ThetaSize());
  auto dSample = CopyIn(sample, Count(numspots, SampleCount()));
  auto dInitial = CopyIn(initial, Count(numspots, K));
  // For K = 5 a record is 21 words, or 84 bytes. This count has to follow the layout of FitResult:
  // if the record grew and the count did not, the device would write past the buffer.
  auto dResults = CopyIn<int32_t>(static_cast<int32_t*>(results), Count(numspots, 3 * K + 6));
  auto dTrace = CopyIn<float>(trace, traceBufLen > 0 ? Count(numspots, K * traceBufLen) : 0);
  auto dConstants = CopyIn(constants, Count(numspots, NumConstants()));
  auto dRoipos = CopyIn(roipos, Count(numspots, SampleIndexDims().size()));
  // The CUDA_PSF default throws std::logic_error here when the wrapped class has no estimator, and
  // the host arrays then stay untouched.
  psf->MLEResults(dSample.ptr(), dConstants.ptr(), dRoipos.ptr(), dInitial.ptr(), dResults.ptr(),
                  numspots, maxIterations, levMarLambda, dTrace.ptr(), traceBufLen,
                  device::kDefaultStream);
  CheckLaunch();
  CopyOut(dResults, static_cast<int32_t*>(results));
  CopyOut(dTrace, trace);
}

}  // namespace pinpoint
