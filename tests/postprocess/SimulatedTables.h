#pragma once
// Localization tables with known truth for the post-processing tests: blinking emitters whose every
// localization scatters around the emitter by a known precision.

#include <pinpoint/localizer.h>

#include <random>
#include <vector>

namespace pinpoint::postprocess::testing {

struct BlinkingTable {
  std::vector<LocalizationRow> rows;
  int events = 0;  // on-periods simulated (each a run of consecutive frames)
};

inline LocalizationRow Row(int frame, float x, float y, float crlb) {
  LocalizationRow r{};
  r.frame = frame, r.x = x, r.y = y, r.photons = 1000, r.bg = 10;
  r.crlbX = r.crlbY = crlb, r.crlbPhotons = 30, r.crlbBg = 1, r.sigmaX = r.sigmaY = 1.3f;
  return r;
}

// `sites` emitters at the given positions; each gives on-periods of 1 + geometric(1/onFrames)
// consecutive frames, the periods of one site separated by at least `gap` frames, until `frames`.
// Each localization lies at a Gaussian offset of deviation `precision` per axis (its CRLB).
inline BlinkingTable SimulateBlinking(const std::vector<std::pair<float, float>>& sites, int frames,
                                      double onFrames, int gap, float precision, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> jitter(0, precision);
  std::geometric_distribution<int> onLength(1 / onFrames);
  std::uniform_int_distribution<int> offLength(gap, 20 * gap);
  BlinkingTable table;
  for (const auto& [sx, sy] : sites)
    for (int frame = offLength(rng) - gap; frame < frames;) {
      const int end = std::min(frames, frame + 1 + onLength(rng));
      for (; frame < end; ++frame) table.rows.push_back(Row(frame, sx + jitter(rng), sy + jitter(rng), precision));
      ++table.events;
      frame += offLength(rng);
    }
  return table;
}

inline std::vector<std::pair<float, float>> RandomSites(int count, float size, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0, size);
  std::vector<std::pair<float, float>> sites;
  for (int i = 0; i < count; ++i) sites.emplace_back(u(rng), u(rng));
  return sites;
}

}  // namespace pinpoint::postprocess::testing
