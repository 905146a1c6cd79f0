#pragma once
// Batched complex-to-complex single-precision FFT plans: plan once, execute many times, on a stream.
//
// Both implementations follow the batched-plan convention of GPU FFT libraries:
//  - host/HostFft.cpp plans with FFTW (single precision) and runs the batch members in parallel on
//    the worker pool, queued on the stream like an emulated kernel. FFTW's planner is not
//    thread-safe, so plan creation and destruction are serialised by one lock.
//  - cuda/CudaFft.cu forwards to cuFFT.
//
// Complex values are two floats, real part first (8 bytes). A batch is `batch` arrays one after
// another without gaps; a rank-2 array is sizes[0] rows of sizes[1] values (the contiguous axis
// last). Transforms are unnormalised: forward uses exp(-2 pi i jk / n), inverse exp(+2 pi i jk / n).
// Source and destination are device memory; they may be the same array (in place) but must not
// overlap otherwise.

#include "core/device/Runtime.h"

namespace pinpoint::device {

// Result codes, numbered as cuFFT's, so both implementations report the same codes.
using FftResult = int;
constexpr FftResult kFftSuccess = 0;
constexpr FftResult kFftInvalidPlan = 1;
constexpr FftResult kFftAllocFailed = 2;
constexpr FftResult kFftInvalidType = 3;
constexpr FftResult kFftInvalidValue = 4;
constexpr FftResult kFftInternalError = 5;
constexpr FftResult kFftExecFailed = 6;
constexpr FftResult kFftSetupFailed = 7;
constexpr FftResult kFftInvalidSize = 8;
constexpr FftResult kFftUnalignedData = 9;

// Text of a result code: "success", "invalid plan", ... ; "unknown error" for any other code.
const char* FftResultName(FftResult result);

// The sign of the exponent.
enum class FftDirection : int { Forward = -1, Inverse = +1 };

using FftPlan = struct FftPlanHandle*;

// Creates a plan for `batch` transforms of rank 1 (sizes = {n}) or 2 (sizes = {rows, columns}).
// Sizes and batch must be positive (kFftInvalidSize otherwise). On failure *plan is null.
FftResult FftPlanMany(FftPlan* plan, int rank, const int* sizes, int batch);
// Later executions of the plan run on `stream` (the default stream until set).
FftResult FftSetStream(FftPlan plan, Stream stream);
// Queues the transform of the whole batch on the plan's stream and returns.
FftResult FftExecute(FftPlan plan, const void* src, void* dst, FftDirection direction);
FftResult FftDestroy(FftPlan plan);

}  // namespace pinpoint::device
