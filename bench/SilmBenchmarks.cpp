// Structured-illumination fitting throughput, through the C interface: SILM_ASW_ComputeMLE on
// kSpots simulated frame series of roisize 9, four patterns (two phase steps of a sinusoid of
// period 2.5 pixels along x, two along y, depth 0.9) over one cycle (4 frames) or two (8 frames).
// 2000 photons per cycle on 2 photons per pixel and frame, sigma 1.3, positions within a pixel of
// the ROI centre, each spot starting at its own pattern; no initial values (the start is the
// Gaussian fit of the summed frames), at most 20 iterations, damping 0.1. Arguments as in
// FitBenchmarks.cpp: roisize, device (0 host threads, 1 the device path) and threads.
#include <pinpoint/pinpoint.h>

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kSpots = 10000;
constexpr int kPatterns = 4;
constexpr int kMaxIterations = 20;
constexpr float kSigma = 1.3f;
constexpr uint32_t kSeed = 4321;

struct SilmSpots {
  std::vector<SILM_Modulation> modulation;  // kPatterns per spot
  std::vector<int> starts, roipos;
  std::vector<float> frames;
};

std::vector<SILM_Modulation> Patterns() {
  const float k = 2.0f * 3.14159265f / 2.5f;
  std::vector<SILM_Modulation> patterns;
  for (int axis = 0; axis < 2; ++axis)
    for (int j = 0; j < 2; ++j)
      patterns.push_back({axis == 0 ? k : 0.0f, axis == 1 ? k : 0.0f, 0.9f,
                          3.14159265f * float(j), 1.0f / kPatterns});
  return patterns;
}

// Expected frames from the library's own model (SILM_ASW_ComputeFisherMatrix), Poisson noise.
SilmSpots Simulate(int roisize, int numFrames, const SILM_ASW_Params& params) {
  SilmSpots spots;
  std::mt19937 rng(kSeed);
  std::uniform_real_distribution<float> offset(-1.0f, 1.0f);
  const float centre = 0.5f * float(roisize - 1);
  const std::vector<SILM_Modulation> patterns = Patterns();
  std::vector<float> theta;
  for (int s = 0; s < kSpots; ++s) {
    theta.insert(theta.end(), {centre + offset(rng), centre + offset(rng), 2000.0f,
                               2.0f * kPatterns});
    spots.modulation.insert(spots.modulation.end(), patterns.begin(), patterns.end());
    spots.starts.push_back(s % kPatterns);
  }
  spots.roipos.assign(size_t(kSpots) * 2, 0);  // the Fisher matrix's frames have their ROI at 0
  std::vector<float> fisher(size_t(kSpots) * 16);
  spots.frames.resize(size_t(kSpots) * numFrames * roisize * roisize);
  SILM_ASW_ComputeFisherMatrix(spots.frames.data(), fisher.data(), spots.modulation.data(),
                               theta.data(), kSpots, numFrames, spots.starts.data(), &params);
  for (float& v : spots.frames) v = float(std::poisson_distribution<int>(double(v))(rng));
  return spots;
}

void SILM_ASW_ComputeMLE(benchmark::State& state, int numFrames) {
  const int roisize = int(state.range(0));
  const bool device = state.range(1) != 0;
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, size_t(state.range(2)));
  SILM_ASW_Params params{roisize, kPatterns, kSigma, kMaxIterations, 0.1f, 0};
  ClearLastError();
  const SilmSpots spots = Simulate(roisize, numFrames, params);
  std::vector<EstimationResult4> results(kSpots);

  for (auto _ : state) {
    ::SILM_ASW_ComputeMLE(spots.frames.data(), spots.modulation.data(), results.data(), kSpots,
                          numFrames, spots.starts.data(), &params, nullptr, spots.roipos.data(),
                          device ? 1 : 0, nullptr, 0);
    benchmark::DoNotOptimize(results.data());
  }
  if (*GetLastErrorMessage()) {
    state.SkipWithError((std::string("SILM_ASW_ComputeMLE: ") + GetLastErrorMessage()).c_str());
    ClearLastError();
    return;
  }
  long long iterations = 0;
  for (const EstimationResult4& r : results) iterations += r.iterations;
  state.counters["fits/s"] =
      benchmark::Counter(double(kSpots) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["iterations"] = double(iterations) / double(kSpots);
}

void SilmArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"roisize", "device", "threads"});
  for (int device : {0, 1})
    for (int threads : {1, int(tbb::info::default_concurrency())}) b->Args({9, device, threads});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(SILM_ASW_ComputeMLE, 4frames, 4)->Apply(SilmArgs);
BENCHMARK_CAPTURE(SILM_ASW_ComputeMLE, 8frames, 8)->Apply(SilmArgs);

}  // namespace
