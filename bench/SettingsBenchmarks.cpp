// The cost of a localization run's defaults before its first frame is pushed: the first 20
// frames of a simulated 512 x 512 movie (250 emitters, duty cycle 0.2, sigma 1.3, 1500 photons on
// 10 per pixel, offset 100, gain 2) in photons (Localize_FramesToPhotons, scalar camera or
// per-pixel maps), and the settings resolved from them (Localize_ResolveSettings) with sigma given
// (the threshold only) or measured (detection in 20 frames, 200 free-width fits, the threshold).
// Public C header only, as the command-line tool and the Python package call it.
#include "QueueDriver.h"

#include <pinpoint/pinpoint.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

constexpr int kSize = 512;
constexpr int kFrames = LOCALIZE_SIGMA_FRAMES;
const size_t kPixels = size_t(kSize) * kSize;

// The movie's frames back to back, as the tool reads them.
const std::vector<uint16_t>& Counts() {
  static const std::vector<uint16_t> counts = [] {
    const MovieSimConfig c = bench::BlinkingMovieConfig(kSize, {100, 2, 1.5f, 1});
    std::vector<uint16_t> all;
    for (const auto& frame : bench::SimulateMovie(c, kFrames)) all.insert(all.end(), frame.begin(), frame.end());
    return all;
  }();
  return counts;
}

std::vector<float> Photons() {
  const float offset = 100, gain = 2;
  std::vector<float> photons(Counts().size());
  Localize_FramesToPhotons(Counts().data(), FramePixel_U16, kFrames, kSize, kSize, &offset, &gain, 0, photons.data());
  return photons;
}

void BM_FramesToPhotons(benchmark::State& state) {
  const bool perPixel = state.range(0) != 0;
  const std::vector<float> offset(perPixel ? kPixels : 1, 100.0f), gain(perPixel ? kPixels : 1, 2.0f);
  std::vector<float> photons(Counts().size());
  for (auto _ : state) {
    Localize_FramesToPhotons(Counts().data(), FramePixel_U16, kFrames, kSize, kSize, offset.data(), gain.data(),
                             perPixel, photons.data());
    benchmark::DoNotOptimize(photons.data());
  }
  if (*GetLastErrorMessage()) state.SkipWithError(GetLastErrorMessage());
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FramesToPhotons)->ArgName("per_pixel")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResolveSettings(benchmark::State& state) {
  const float sigma = state.range(0) ? 1.3f : 0.0f;
  const std::vector<float> photons = Photons();
  LocalizationSettings settings{};
  for (auto _ : state) {
    if (!Localize_ResolveSettings(photons.data(), kFrames, kSize, kSize, sigma, 0, -1, nullptr, &settings)) {
      state.SkipWithError(GetLastErrorMessage());
      break;
    }
    benchmark::DoNotOptimize(settings);
  }
  state.counters["sigma"] = settings.sigma;
  state.counters["fits"] = settings.sigmaFits;
}
BENCHMARK(BM_ResolveSettings)->ArgName("sigma_given")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
