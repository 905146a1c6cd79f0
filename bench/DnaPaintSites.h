#pragma once
// The binding sites of the simulated DNA-PAINT tables the drift and post-processing benchmarks
// share: sites uniform over a 512 x 512 pixel field (10 px from its edges), Poisson(84) binding
// events per site starting in uniform frames and lasting 1 + a geometric number of frames (mean
// 3), one localization per site and frame on, 0.05 px precision per axis.
#include <algorithm>
#include <random>
#include <vector>

namespace pinpoint::bench {

constexpr double kDnaPaintField = 512, kDnaPaintPrecision = 0.05;

// Calls visit(site, x, y, on, noise) for each site in turn: its number and position, its frames
// on (on[f] != 0; the visitor may change them) and noise(), which draws a localization's error on
// one axis. Drawing the errors in frame order, x before y, keeps a seed's table the same.
template <typename Visit>
void ForEachBindingSite(int sites, int frames, unsigned seed, Visit visit) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> position(10, kDnaPaintField - 10);
  std::poisson_distribution<int> events(84);
  std::uniform_int_distribution<int> start(0, frames - 1);
  std::geometric_distribution<int> extra(1 / 3.0);  // frames after the first: mean 2
  std::normal_distribution<double> error(0, kDnaPaintPrecision);
  auto noise = [&] { return error(rng); };
  std::vector<char> on(static_cast<size_t>(frames));
  for (int s = 0; s < sites; ++s) {
    const double x = position(rng), y = position(rng);
    std::fill(on.begin(), on.end(), 0);
    const int n = events(rng);
    for (int e = 0; e < n; ++e) {
      const int first = start(rng), length = 1 + extra(rng);
      for (int f = first; f < std::min(frames, first + length); ++f) on[size_t(f)] = 1;
    }
    visit(s, x, y, on, noise);
  }
}

}  // namespace pinpoint::bench
