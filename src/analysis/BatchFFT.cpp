/*
 * Runs batches of 1D or 2D complex transforms through a plan built anew for each call, so no state
 * outlives it. Both entry points validate first, then hand a lambda that executes their plan to
 * one shared transfer helper. Inverse results are normalised in dst afterwards, on the host.
 */
#include "analysis/BatchFFT.h"

#include "core/ArgumentChecks.h"
#include "core/DeviceVector.h"
#include "core/FFTPlan.h"

#include <initializer_list>
#include <utility>

namespace pinpoint {

namespace {

// True when there is something to transform; raises for counts or arrays that cannot be used.
bool CheckBatch(const float2* src, const float2* dst, int batchCount,
                std::initializer_list<std::pair<const char*, int>> sizes) {
  RequireNotNegative(batchCount, "batchCount");
  bool empty = batchCount == 0;
  // The loop goes on after a zero, so batchCount 0 with a negative size still raises; null arrays
  // pass when any count is 0.
  for (const auto& [name, size] : sizes) {
    RequireNotNegative(size, name);
    empty = empty || size == 0;
  }
  if (empty) return false;
  RequireNotNull(src, "src");
  RequireNotNull(dst, "dst");
  return true;
}

void Scale(float2* values, size_t count, float s) {
  for (size_t i = 0; i < count; ++i) {
    values[i].x *= s;
    values[i].y *= s;
  }
}

// Uploads src, runs execute(deviceIn, deviceOut) and downloads the result to dst.
template <typename Execute>
void TransformOnDevice(const float2* src, float2* dst, size_t count, const Execute& execute) {
  DeviceVector<float2> in(count, src), out(count);
  // dst is written only after execute returns, so an exception from it leaves dst untouched.
  execute(in.ptr(), out.ptr());
  out.CopyToHost(dst);
}

}  // namespace

void BatchFFT(const float2* src, float2* dst, int batchCount, int n, bool forward) {
  if (!CheckBatch(src, dst, batchCount, {{"n", n}})) return;
  // Widened before multiplying, since the product can exceed int.
  const size_t count = size_t(batchCount) * n;
  const FFTPlan1D plan(n, batchCount, forward);
  TransformOnDevice(src, dst, count, [&](const float2* in, float2* out) {
    plan.Execute(in, out, device::kDefaultStream);
  });
  if (!forward) Scale(dst, count, 1.0f / float(n));
}

void BatchFFT2(const float2* src, float2* dst, int batchCount, int width, int height,
               bool forward) {
  if (!CheckBatch(src, dst, batchCount, {{"width", width}, {"height", height}})) return;
  const size_t size = size_t(width) * height;
  const FFTPlan plan = FFTPlan::Make2D(width, height, batchCount);
  const auto direction = forward ? device::FftDirection::Forward : device::FftDirection::Inverse;
  TransformOnDevice(src, dst, size * batchCount, [&](const float2* in, float2* out) {
    plan.Execute(in, out, direction, device::kDefaultStream);
  });
  // Divides by one member's size, not the batch's: three 4 x 2 members have 24 values, each scaled
  // by 1/8.
  if (!forward) Scale(dst, size * batchCount, 1.0f / float(size));
}

}  // namespace pinpoint
