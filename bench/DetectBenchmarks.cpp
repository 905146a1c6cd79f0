// Spot detection of one 512 x 512 frame: box filters 3 and 9, maximum filter 5, roisize 7, on a
// simulated frame (Poisson background of 10 photons per pixel, 300 Gaussian spots of 2000 photons,
// sigma 1.3 pixels). These are C++ classes behind the C interface, so this program links the
// library's subsystems directly.
//
//   Detect/form:0/threads:T    HostSpotDetector::Detect, the row form, bands of rows over T pool
//                              threads
//   Detect/form:1/threads:T    SpotDetector::Detect on a stream and its completion; in a host build
//                              the emulated device runs the row form as a task of the stream
//   Detect/form:2/threads:T    the per-pixel passes (what the cuda build runs) on a stream and
//                              their completion; in a host build on the emulated device, whose
//                              kernels run their blocks on T pool threads
//   DetectFrames/threads:T     T host detectors on T different frames at once (throughput of a
//                              machine that detects one frame per core)
//
// Counters: frames/s (wall-clock), spots (found per frame).
#include "core/DeviceVector.h"
#include "detect/PerPixelDetection.h"
#include "detect/SpotDetector.h"

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

using pinpoint::DeviceImage;
using pinpoint::HostImage;
using pinpoint::HostSpotDetector;
using pinpoint::SpotDetector;

constexpr int kSize = 512;
constexpr SpotDetectorConfig kConfig{3, 9, 5, 7, 20.f, 1e6f};

HostImage<float> SimulatedFrame(unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<double> expected(size_t(kSize) * kSize, 10.0);
  std::uniform_real_distribution<double> position(8, kSize - 8);
  const double sigma = 1.3, photons = 2000;
  for (int s = 0; s < 300; ++s) {
    const double cx = position(rng), cy = position(rng);
    for (int y = int(cy) - 5; y <= int(cy) + 5; ++y)
      for (int x = int(cx) - 5; x <= int(cx) + 5; ++x) {
        const double dx = x - cx, dy = y - cy;
        expected[size_t(y) * kSize + size_t(x)] +=
            photons / (2 * M_PI * sigma * sigma) * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
      }
  }
  HostImage<float> frame(kSize, kSize);
  for (size_t i = 0; i < expected.size(); ++i)
    frame.pixels[i] = float(std::poisson_distribution<int>(expected[i])(rng));
  return frame;
}

int AllCores() { return tbb::info::default_concurrency(); }

void Report(benchmark::State& state, int framesPerIteration, int spots) {
  state.counters["frames/s"] = benchmark::Counter(
      double(framesPerIteration) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["spots"] = spots;
}

// Queues one detection on `stream` and waits for it.
template <typename Queue>
void DetectOnStream(benchmark::State& state, const HostImage<float>& frame, const Queue& queue) {
  DeviceImage<float> image(kSize, kSize);
  image.CopyFromHost(frame.pixels.data());
  pinpoint::device::Stream stream = nullptr;
  pinpoint::device::StreamCreate(&stream);
  for (auto _ : state) {
    queue(image, stream);
    pinpoint::device::StreamSynchronize(stream);
  }
  pinpoint::device::StreamDestroy(stream);
}

void Detect(benchmark::State& state) {
  const int form = int(state.range(0));
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism,
                              size_t(state.range(1)));
  const HostImage<float> frame = SimulatedFrame(1);
  int spots = 0;
  if (form == 0) {
    HostSpotDetector detector(kSize, kSize);
    for (auto _ : state) detector.Detect(frame, kConfig);
    spots = detector.Count();
  } else if (form == 1) {
    SpotDetector detector(kSize, kSize);
    DetectOnStream(state, frame, [&](const DeviceImage<float>& image, pinpoint::device::Stream s) {
      detector.Detect(image, s, kConfig);
    });
    spots = detector.Count();
  } else {
    pinpoint::detection::PerPixelDetection perPixel(kSize, kSize);
    pinpoint::DeviceVector<int> indices(size_t(kSize) * kSize), count(1);
    pinpoint::DeviceVector<float> intensities(indices.size());
    DetectOnStream(state, frame, [&](const DeviceImage<float>& image, pinpoint::device::Stream s) {
      perPixel.Queue(image, kConfig, pinpoint::detection::kNoBorder, indices.ptr(), intensities.ptr(),
                     count.ptr(), s);
    });
    pinpoint::device::Memcpy(&spots, count.ptr(), sizeof spots,
                             pinpoint::device::CopyKind::DeviceToHost);
  }
  Report(state, 1, spots);
}

void DetectFrames(benchmark::State& state) {
  const int n = int(state.range(0));
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, size_t(n));
  std::vector<HostImage<float>> frames;
  std::vector<std::unique_ptr<HostSpotDetector>> detectors;
  for (int i = 0; i < n; ++i) {
    frames.push_back(SimulatedFrame(unsigned(i + 1)));
    detectors.push_back(std::make_unique<HostSpotDetector>(kSize, kSize));
  }
  for (auto _ : state)
    tbb::parallel_for(0, n, [&](int i) { detectors[size_t(i)]->Detect(frames[size_t(i)], kConfig); });
  Report(state, n, detectors[0]->Count());
}

void FormsAndThreads(benchmark::internal::Benchmark* b) {
  b->ArgNames({"form", "threads"});
  for (int form : {0, 1, 2})
    for (int threads : {1, AllCores()}) b->Args({form, threads});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(Detect)->Apply(FormsAndThreads);
BENCHMARK(DetectFrames)->ArgName("threads")->Arg(1)->Arg(AllCores())->UseRealTime()->Unit(
    benchmark::kMillisecond);

BENCHMARK_MAIN();
