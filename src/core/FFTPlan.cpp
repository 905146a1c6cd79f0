/*
 * Wraps one FFT plan handle, where null means no plan. The factories create it, moves hand it over
 * and leave the source null, and Execute binds it to a stream before queueing the transform.
 */
#include "core/FFTPlan.h"

#include "core/DeviceError.h"
#include "core/StringUtil.h"

#include <utility>

namespace pinpoint {

namespace {

void CheckFFT(device::FftResult result) {
  if (result != device::kFftSuccess)
    throw DeviceError(SPrintf("CUFFT Error: %s", device::FftResultName(result)));
}

}  // namespace

FFTPlan::FFTPlan(int rank, const int* sizes, int batch) {
  const device::FftResult result = device::FftPlanMany(&handle_, rank, sizes, batch);
  if (result != device::kFftSuccess)
    throw DeviceError(SPrintf("cufftPlanMany failed: %s", device::FftResultName(result)));
}

FFTPlan FFTPlan::Make1D(int n, int batch) { return FFTPlan(1, &n, batch); }

FFTPlan FFTPlan::Make2D(int width, int height, int batch) {
  // Slowest axis first: width 64 and height 32 pass {32, 64}, matching rows stored contiguously.
  const int sizes[2] = {height, width};
  return FFTPlan(2, sizes, batch);
}

FFTPlan::FFTPlan(FFTPlan&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

FFTPlan& FFTPlan::operator=(FFTPlan&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void FFTPlan::Execute(const float2* src, float2* dst, device::FftDirection direction,
                      device::Stream stream) const {
  CheckFFT(device::FftSetStream(handle_, stream));
  CheckFFT(device::FftExecute(handle_, src, dst, direction));
}

void FFTPlan::Release() noexcept {
  // Nulling the handle as it is destroyed makes a second Release, or the destructor after one, do
  // nothing.
  if (handle_) device::FftDestroy(std::exchange(handle_, nullptr));
}

}  // namespace pinpoint
