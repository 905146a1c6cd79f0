// Structured-illumination movies through the queue: 512 x 512 frames, 30 emitters always on,
// four patterns (two phases along x, two along y, depth 0.9) cycling through the frames, a window
// of 4 frames, roisize 9, 50 SILM iterations; against the 2D Gaussian queue (roisize 9) on the same
// frames. Counters: frames/s and locs/s (wall clock), at 3 and 8 streams. The program uses the
// public C header only.
#include "QueueDriver.h"

#include <pinpoint/pinpoint.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int kSize = 512, kRoisize = 9, kWindow = 4, kPatterns = 4;
constexpr float kSigma = 1.3f;
constexpr int kDistinctFrames = 24;  // a whole number of pattern cycles
constexpr int kFramesPerIteration = 48;
constexpr int kMaxSpots = 128;
const SpotDetectorConfig kDetector{3, 9, 5, kRoisize, 20, 1e30f};

std::vector<SILM_Modulation> Patterns() {
  const float pi = 3.14159265f;
  return {{1.2f, 0, 0.9f, 0, 0.25f}, {1.2f, 0, 0.9f, pi, 0.25f},
          {0, 1.2f, 0.9f, 0, 0.25f}, {0, 1.2f, 0.9f, pi, 0.25f}};
}

const bench::Movie16& Movie() {
  static const bench::Movie16 movie = [] {
    MovieSimConfig c{};
    c.width = c.height = kSize;
    c.numEmitters = 30;
    c.seed = 2027;
    c.photons = 4000;  // per cycle of four patterns: 1000 a frame on average
    c.background = 10;
    c.meanOnFrames = 3;
    c.dutyCycle = 1;
    c.sigma = kSigma;
    c.border = 10;
    c.minSeparation = 20;
    c.camera = {0, 1, 0, 1};
    const std::vector<SILM_Modulation> patterns = Patterns();
    c.numPatterns = kPatterns;
    for (int i = 0; i < kPatterns; ++i) c.patterns[i] = patterns[size_t(i)];
    return bench::SimulateMovie(c, kDistinctFrames);
  }();
  return movie;
}

// The queue's table for frame k lit by pattern k mod P: record j is pattern (j - W + 1) mod P.
std::vector<SILM_Modulation> QueueTable() {
  const std::vector<SILM_Modulation> patterns = Patterns();
  std::vector<SILM_Modulation> table(patterns.size());
  for (int j = 0; j < kPatterns; ++j)
    table[size_t(j)] = patterns[size_t(((j - kWindow + 1) % kPatterns + kPatterns) % kPatterns)];
  return table;
}

void Run(benchmark::State& state, ImageProcessingQueueBase* queue) {
  bench::DriveQueue(state, queue, Movie(), kFramesPerIteration);
  IPQ_Destroy(queue);
}

void SilmQueue(benchmark::State& state) {
  ISpotDetectorFactory* factory = SpotDetector_Configure(&kDetector);
  const ImageQueueConfig config{kSize, kSize, 20, kWindow, int(state.range(0))};
  SILM_ASW_Params params{kRoisize, kPatterns, kSigma, 50, 0.1f, 0};
  const std::vector<SILM_Modulation> table = QueueTable();
  ImageProcessingQueueBase* queue =
      SILM_CreateImageQueue(&params, &config, factory, kMaxSpots, 20.0f, table.data());
  SpotDetector_DestroyFactory(factory);
  Run(state, queue);
}

void GaussQueue(benchmark::State& state) {
  ImageProcessingQueueBase* queue =
      bench::CreateGauss2DQueue(kSize, int(state.range(0)), kSigma, kRoisize, kMaxSpots, kDetector);
  Run(state, queue);
}

}  // namespace

BENCHMARK(SilmQueue)->ArgName("streams")->Arg(3)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(GaussQueue)->ArgName("streams")->Arg(3)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
