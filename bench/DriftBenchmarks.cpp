// Drift_Estimate without fiducials (RCC and AIM) on a simulated DNA-PAINT table of about 10^6
// localizations: 4 000 binding sites over a 512 x 512 pixel field, 20 000 frames, Poisson(84)
// binding events per site lasting a geometric number of frames (mean 3), one localization per site
// and frame, 0.05 px precision per axis, under a smooth drift of about 2 px. Segments of 2 000
// frames. Beside the time: the RMS over the frames of (estimated - true drift), mean difference
// removed, in nm (100 nm pixels).
//   cmake --build BUILD --target pinpoint_bench_drift && BUILD/bench/pinpoint_bench_drift
#include <pinpoint/pinpoint.h>

#include <benchmark/benchmark.h>

#include "DnaPaintSites.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Table {
  std::vector<float> x, y;
  std::vector<int32_t> frame;
  std::vector<double> trueX, trueY;  // per frame, relative to frame 0
  int frames = 0;
};

Table Simulate(int sites, int frames, unsigned seed) {
  Table t;
  t.frames = frames;
  std::vector<double> dx(frames), dy(frames);
  for (int f = 0; f < frames; ++f) {
    const double u = double(f) / frames;
    dx[f] = 1.2 * std::sin(2 * kPi * 0.8 * u) + 0.6 * u;
    dy[f] = 0.8 * (1 - std::cos(2 * kPi * 0.5 * u)) - 0.3 * u;
    t.trueX.push_back(dx[f] - dx[0]);
    t.trueY.push_back(dy[f] - dy[0]);
  }
  struct Row { int frame; float x, y; };
  std::vector<Row> rows;
  pinpoint::bench::ForEachBindingSite(sites, frames, seed, [&](int, double sx, double sy, const std::vector<char>& on,
                                                              const auto& noise) {
    for (int f = 0; f < frames; ++f)
      if (on[f]) rows.push_back({f, float(sx + dx[f] + noise()), float(sy + dy[f] + noise())});
  });
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.frame < b.frame; });
  for (const Row& r : rows) t.x.push_back(r.x), t.y.push_back(r.y), t.frame.push_back(r.frame);
  return t;
}

const Table& Shared() {
  static const Table table = Simulate(4000, 20000, 3);
  return table;
}

double RmsNm(const Table& t, const std::vector<float>& drift) {
  const size_t n = t.trueX.size();
  double mx = 0, my = 0, sum = 0;
  for (size_t f = 0; f < n; ++f) mx += drift[2 * f] - t.trueX[f], my += drift[2 * f + 1] - t.trueY[f];
  mx /= n, my /= n;
  for (size_t f = 0; f < n; ++f)
    sum += std::pow(drift[2 * f] - t.trueX[f] - mx, 2) + std::pow(drift[2 * f + 1] - t.trueY[f] - my, 2);
  return 100 * std::sqrt(sum / n);
}

void BM_DriftEstimate(benchmark::State& state) {
  const Table& t = Shared();
  DriftSettings s;
  Drift_DefaultSettings(int(state.range(0)), &s);
  s.segmentFrames = 2000;
  std::vector<float> drift(2 * size_t(t.frames));
  for (auto _ : state) {
    DriftSummary summary;
    if (!Drift_Estimate(t.x.data(), t.y.data(), nullptr, t.frame.data(), int(t.x.size()), &s,
                        nullptr, 0, t.frames, drift.data(), &summary))
      state.SkipWithError(GetLastErrorMessage());
    benchmark::DoNotOptimize(drift.data());
  }
  state.counters["localizations"] = double(t.x.size());
  state.counters["rms_nm"] = RmsNm(t, drift);
  state.SetLabel(state.range(0) == DRIFT_METHOD_RCC ? "rcc" : "aim");
}

}  // namespace

BENCHMARK(BM_DriftEstimate)
    ->Arg(DRIFT_METHOD_RCC)
    ->Arg(DRIFT_METHOD_AIM)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

BENCHMARK_MAIN();
