// Postprocess_Link and Postprocess_Nena on a simulated DNA-PAINT table of about 10^6
// localizations: 4 000 binding sites over a 512 x 512 pixel field, 20 000 frames, Poisson(84)
// binding events per site lasting a geometric number of frames (mean 3), one localization per site
// and frame, 0.05 px precision per axis (its CRLB), rows in frame order as a localizer writes them.
// Beside the time: the events found against the binding events with dark gaps of one frame merged
// (what linking with maxDark 1 should give), and NeNA's precision against the simulated 0.05 px.
// BM_Link/.../1 adds a fiducial seen in every frame (one event across the whole table).
//   cmake --build BUILD --target pinpoint_bench_postprocess && BUILD/bench/pinpoint_bench_postprocess
// (under `taskset -c N` for one core).
#include <pinpoint/pinpoint.h>

#include <benchmark/benchmark.h>

#include "DnaPaintSites.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

struct Table {
  std::vector<LocalizationRow> rows;
  int trueEvents = 0;  // binding events, those one dark frame apart counted as one
};

Table Simulate(int sites, int frames, unsigned seed, bool fiducial) {
  Table t;
  pinpoint::bench::ForEachBindingSite(sites, frames, seed, [&](int s, double sx, double sy, std::vector<char>& on,
                                                              const auto& noise) {
    if (fiducial && s == 0) std::fill(on.begin(), on.end(), 1);
    for (int f = 0; f < frames; ++f) {
      if (!on[size_t(f)]) continue;
      t.trueEvents += !(f >= 1 && on[size_t(f - 1)]) && !(f >= 2 && on[size_t(f - 2)]);
      LocalizationRow r{};
      r.frame = f, r.x = float(sx + noise()), r.y = float(sy + noise());
      r.photons = 2000, r.bg = 10, r.crlbX = r.crlbY = float(pinpoint::bench::kDnaPaintPrecision);
      r.crlbPhotons = 50, r.crlbBg = 1, r.sigmaX = r.sigmaY = 1.3f;
      t.rows.push_back(r);
    }
  });
  std::stable_sort(t.rows.begin(), t.rows.end(),
                   [](const LocalizationRow& a, const LocalizationRow& b) { return a.frame < b.frame; });
  return t;
}

const Table& Shared(bool fiducial = false) {
  static const Table table = Simulate(4000, 20000, 3, false);
  static const Table withFiducial = Simulate(4000, 20000, 3, true);
  return fiducial ? withFiducial : table;
}

// range(0): radius in 1/100 px (0: from the precision); range(1): with the fiducial; maxDark 1.
void BM_Link(benchmark::State& state) {
  const Table& t = Shared(state.range(1) != 0);
  const int n = int(t.rows.size());
  const LinkSettings settings{float(state.range(0)) / 100, 1};
  std::vector<LocalizationRow> events(t.rows.size());
  std::vector<int32_t> lengths(t.rows.size()), counts(t.rows.size()), eventOfRow(t.rows.size());
  int found = 0;
  for (auto _ : state) {
    found = Postprocess_Link(t.rows.data(), n, &settings, events.data(), lengths.data(), counts.data(),
                             eventOfRow.data());
    if (found < 0) state.SkipWithError(GetLastErrorMessage());
    benchmark::DoNotOptimize(events.data());
  }
  state.counters["localizations"] = n;
  state.counters["events"] = found;
  state.counters["true_events"] = t.trueEvents;
}

void BM_Nena(benchmark::State& state) {
  const Table& t = Shared();
  const NenaSettings settings{0, 0};
  NenaResult result{};
  for (auto _ : state) {
    if (Postprocess_Nena(t.rows.data(), int(t.rows.size()), &settings, &result, nullptr, nullptr, 0) < 0)
      state.SkipWithError(GetLastErrorMessage());
    benchmark::DoNotOptimize(result);
  }
  state.counters["localizations"] = double(t.rows.size());
  state.counters["precision_nm"] = 100 * result.precision;
  state.counters["pairs"] = result.pairs;
}

}  // namespace

BENCHMARK(BM_Link)->Args({25, 0})->Args({0, 0})->Args({25, 1})->Args({0, 1})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Nena)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

BENCHMARK_MAIN();
