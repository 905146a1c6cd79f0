// FFT plans on a GPU: thin forwarding to cuFFT.

#include "core/device/Fft.h"

#include <cufft.h>

#include <cstdint>

namespace pinpoint::device {

// The opaque handle carries cuFFT's integer plan id plus one, so that no created plan is null.
namespace {
cufftHandle ToCufft(FftPlan plan) { return cufftHandle(reinterpret_cast<uintptr_t>(plan) - 1); }
FftPlan FromCufft(cufftHandle handle) { return reinterpret_cast<FftPlan>(uintptr_t(handle) + 1); }
}  // namespace

FftResult FftPlanMany(FftPlan* plan, int rank, const int* sizes, int batch) {
  *plan = nullptr;
  if (rank < 1 || rank > 2) return kFftInvalidValue;
  int n[2] = {sizes[0], rank == 2 ? sizes[1] : 1};
  cufftHandle handle = 0;
  const int elements = rank == 2 ? n[0] * n[1] : n[0];
  const cufftResult result = cufftPlanMany(&handle, rank, n, nullptr, 1, elements, nullptr, 1,
                                           elements, CUFFT_C2C, batch);
  if (result == CUFFT_SUCCESS) *plan = FromCufft(handle);
  return result;
}

FftResult FftSetStream(FftPlan plan, Stream stream) {
  if (!plan) return kFftInvalidPlan;
  return cufftSetStream(ToCufft(plan), reinterpret_cast<cudaStream_t>(stream));
}

FftResult FftExecute(FftPlan plan, const void* src, void* dst, FftDirection direction) {
  if (!plan) return kFftInvalidPlan;
  return cufftExecC2C(ToCufft(plan), static_cast<cufftComplex*>(const_cast<void*>(src)),
                      static_cast<cufftComplex*>(dst), int(direction));
}

FftResult FftDestroy(FftPlan plan) {
  if (!plan) return kFftInvalidPlan;
  return cufftDestroy(ToCufft(plan));
}

}  // namespace pinpoint::device
