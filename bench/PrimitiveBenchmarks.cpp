// Device-layer primitives on the device (emulated on the CPU in the host build): stable partition
// of an index map and batched FFT plans. Data stays on the device; each iteration queues the work
// on a stream and waits for it.
//   cmake --build build/bench --target pinpoint_bench_primitives && build/bench/bench/pinpoint_bench_primitives

#include "core/DeviceVector.h"
#include "core/FFTPlan.h"
#include "core/device/Partition.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace pinpoint {
namespace {

// An index map with a spot at 1 % of the entries and -1 elsewhere, as a detector's candidates.
void BM_PartitionIf(benchmark::State& state) {
  const int n = int(state.range(0));
  std::mt19937 rng(1);
  std::vector<int> map(n);
  for (int i = 0; i < n; ++i) map[i] = rng() % 100 == 0 ? i : -1;
  DeviceVector<int> in(map), out(n), count(1);
  device::Stream stream = nullptr;
  device::StreamCreate(&stream);
  size_t bytes = 0;
  device::PartitionIf(nullptr, bytes, in.ptr(), out.ptr(), count.ptr(), n, device::NonNegative{},
                      stream);
  DeviceVector<char> scratch(bytes);
  for (auto _ : state) {
    device::PartitionIf(scratch.ptr(), bytes, in.ptr(), out.ptr(), count.ptr(), n,
                        device::NonNegative{}, stream);
    device::StreamSynchronize(stream);
  }
  device::StreamDestroy(stream);
  state.SetItemsProcessed(state.iterations() * int64_t(n));
}
BENCHMARK(BM_PartitionIf)->Arg(1 << 16)->Arg(1 << 20)->Arg(1 << 22)->UseRealTime();

void RunPlan(benchmark::State& state, const FFTPlan& plan, size_t values) {
  std::vector<float2> host(values, float2{1, 0});
  DeviceVector<float2> src(host), dst(values);
  device::Stream stream = nullptr;
  device::StreamCreate(&stream);
  for (auto _ : state) {
    plan.Execute(src.ptr(), dst.ptr(), device::FftDirection::Forward, stream);
    device::StreamSynchronize(stream);
  }
  device::StreamDestroy(stream);
  state.SetItemsProcessed(state.iterations() * int64_t(values));
}

// Arguments: length, batch.
void BM_FFT1D(benchmark::State& state) {
  const int n = int(state.range(0)), batch = int(state.range(1));
  RunPlan(state, FFTPlan::Make1D(n, batch), size_t(n) * batch);
}
BENCHMARK(BM_FFT1D)->Args({256, 4096})->Args({1000, 1024})->Args({97, 4096})->UseRealTime();

// Arguments: width = height, batch.
void BM_FFT2D(benchmark::State& state) {
  const int size = int(state.range(0)), batch = int(state.range(1));
  RunPlan(state, FFTPlan::Make2D(size, size, batch), size_t(size) * size * batch);
}
BENCHMARK(BM_FFT2D)->Args({64, 256})->Args({512, 8})->UseRealTime();

}  // namespace
}  // namespace pinpoint

BENCHMARK_MAIN();
