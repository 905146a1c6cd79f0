// FFT plans on the emulated device, computed with FFTW in single precision.
//
// A plan holds one FFTW plan per direction for a single batch member; execution queues one kernel
// on the plan's stream that transforms the batch members in parallel on the worker pool (FFTW's
// execute functions are thread-safe, its planner is not). The FFTW plans are made with
// FFTW_UNALIGNED, so they serve any member of any device array. An in-place member is copied
// out first, because the plans are out-of-place.

#include "core/WorkerPool.h"
#include "core/device/Fft.h"
#include "core/device/Launch.h"
#include "core/device/host/DeviceRange.h"

#include <fftw3.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace pinpoint::device {

namespace {

// FFTW's planner keeps global state: every planner call and every plan destruction holds this.
std::mutex& PlannerLock() {
  static std::mutex lock;
  return lock;
}

// The FFTW plans of both directions. Queued executions share them with the handle, so destroying
// a handle while its work is still queued does not pull the plans from under that work.
struct FftwPlans {
  fftwf_plan forward = nullptr, inverse = nullptr;
  ~FftwPlans() {
    std::lock_guard<std::mutex> lock(PlannerLock());
    if (forward) fftwf_destroy_plan(forward);
    if (inverse) fftwf_destroy_plan(inverse);
  }
};

}  // namespace

struct FftPlanHandle {
  int rank = 1;
  int sizes[2] = {1, 1};
  int batch = 1;
  size_t elements = 1;  // complex values per batch member
  Stream stream = kDefaultStream;
  std::shared_ptr<FftwPlans> fftw = std::make_shared<FftwPlans>();
};

FftResult FftPlanMany(FftPlan* plan, int rank, const int* sizes, int batch) {
  *plan = nullptr;
  if (rank < 1 || rank > 2 || sizes == nullptr) return kFftInvalidValue;
  auto created = std::make_unique<FftPlanHandle>();
  created->rank = rank;
  created->batch = batch;
  if (batch <= 0) return kFftInvalidSize;
  for (int d = 0; d < rank; ++d) {
    if (sizes[d] <= 0) return kFftInvalidSize;
    created->sizes[d] = sizes[d];
    created->elements *= size_t(sizes[d]);
  }
  // FFTW counts in ints; a member beyond that cannot be planned.
  if (created->elements > size_t(INT_MAX)) return kFftInvalidSize;

  fftwf_complex* in = fftwf_alloc_complex(created->elements);
  fftwf_complex* out = fftwf_alloc_complex(created->elements);
  if (in && out) {
    std::lock_guard<std::mutex> lock(PlannerLock());
    const unsigned flags = FFTW_ESTIMATE | FFTW_UNALIGNED;
    FftwPlans& fftw = *created->fftw;
    fftw.forward = fftwf_plan_dft(rank, created->sizes, in, out, FFTW_FORWARD, flags);
    fftw.inverse = fftwf_plan_dft(rank, created->sizes, in, out, FFTW_BACKWARD, flags);
  }
  const bool allocated = in && out;
  fftwf_free(in);
  fftwf_free(out);
  if (!allocated) return kFftAllocFailed;
  if (!created->fftw->forward || !created->fftw->inverse) return kFftSetupFailed;
  *plan = created.release();
  return kFftSuccess;
}

FftResult FftSetStream(FftPlan plan, Stream stream) {
  if (!plan) return kFftInvalidPlan;
  plan->stream = stream;
  return kFftSuccess;
}

FftResult FftExecute(FftPlan plan, const void* src, void* dst, FftDirection direction) {
  if (!plan) return kFftInvalidPlan;
  if (direction != FftDirection::Forward && direction != FftDirection::Inverse)
    return kFftInvalidValue;
  const size_t bytes = plan->elements * plan->batch * sizeof(fftwf_complex);
  if (!src || !dst || !detail::IsDeviceRange(src, bytes) || !detail::IsDeviceRange(dst, bytes))
    return kFftInvalidValue;
  const auto s = reinterpret_cast<uintptr_t>(src), d = reinterpret_cast<uintptr_t>(dst);
  const bool inPlace = s == d;
  if (!inPlace && s < d + bytes && d < s + bytes) return kFftInvalidValue;

  const std::shared_ptr<FftwPlans> plans = plan->fftw;
  const bool forward = direction == FftDirection::Forward;
  const size_t elements = plan->elements;
  const int batch = plan->batch;
  auto* in = static_cast<fftwf_complex*>(const_cast<void*>(src));
  auto* out = static_cast<fftwf_complex*>(dst);
  auto transform = [=](const GridPosition&) {
    const fftwf_plan fftw = forward ? plans->forward : plans->inverse;
    pinpoint::detail::ParallelFor(size_t(batch), [&](size_t member) {
      fftwf_complex* memberIn = in + member * elements;
      fftwf_complex* memberOut = out + member * elements;
      if (inPlace) {
        std::vector<float> copy(2 * elements);
        std::memcpy(copy.data(), memberIn, elements * sizeof(fftwf_complex));
        fftwf_execute_dft(fftw, reinterpret_cast<fftwf_complex*>(copy.data()), memberOut);
      } else {
        fftwf_execute_dft(fftw, memberIn, memberOut);
      }
    });
  };
  LaunchGrid(Dim3{}, Dim3{}, 0, plan->stream, transform);
  return kFftSuccess;
}

FftResult FftDestroy(FftPlan plan) {
  if (!plan) return kFftInvalidPlan;
  delete plan;
  return kFftSuccess;
}

}  // namespace pinpoint::device
