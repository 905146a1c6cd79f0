#pragma once
// A simulated DNA-PAINT-like acquisition under a known, smooth drift: binding sites scattered over
// a field, each seen in a frame with a fixed probability, localized with Gaussian precision; and
// optionally fiducials seen in almost every frame.

#include <cmath>
#include <random>
#include <vector>

namespace pinpoint::testing {

struct DriftScenario {
  int sites = 500;
  int frames = 2000;
  float field = 40;          // pixels (100 nm each): a 4 um square
  float onProbability = 0.04f;
  float precision = 0.05f;   // pixels: 5 nm
  int fiducials = 0;
  float fiducialPresence = 0.95f;
  unsigned seed = 7;
};

struct DriftTable {
  std::vector<float> x, y;
  std::vector<int> frame;
  std::vector<double> trueX, trueY;  // drift of every frame, 0 at frame 0
  std::vector<float> fiducialSites;  // (x, y) of each fiducial without drift
};

constexpr double kDriftPi = 3.14159265358979323846;

// About 64 nm (0.64 px) of drift along x and 50 nm along y over the acquisition, smooth.
inline double TrueDriftX(double t, int frames) { return 0.32 * (1 - std::cos(kDriftPi * t / frames)); }
inline double TrueDriftY(double t, int frames) { return 0.25 * std::sin(1.5 * kDriftPi * t / frames); }
// The largest |second derivative| of either curve over the acquisition (pixels per frame^2).
inline double TrueDriftCurvature(int frames) {
  const double w = kDriftPi / frames;
  return std::max(0.32 * w * w, 0.25 * 2.25 * w * w);
}

inline DriftTable SimulateDriftingTable(const DriftScenario& s) {
  std::mt19937 rng(s.seed);
  std::uniform_real_distribution<float> position(2, s.field - 2), uniform(0, 1);
  std::normal_distribution<float> noise(0, s.precision);
  std::vector<float> sx(s.sites + s.fiducials), sy(sx.size());
  for (size_t k = 0; k < sx.size(); ++k) sx[k] = position(rng), sy[k] = position(rng);
  // Fiducials along a diagonal, far apart from each other.
  for (int k = 0; k < s.fiducials; ++k) {
    sx[s.sites + k] = s.field * (k + 1) / (s.fiducials + 1);
    sy[s.sites + k] = s.field * (0.3f + 0.4f * float(k % 2));
  }
  DriftTable t;
  for (int k = s.sites; k < s.sites + s.fiducials; ++k) t.fiducialSites.insert(t.fiducialSites.end(), {sx[k], sy[k]});
  for (int f = 0; f < s.frames; ++f) {
    const double dx = TrueDriftX(f, s.frames), dy = TrueDriftY(f, s.frames);
    t.trueX.push_back(dx - TrueDriftX(0, s.frames));
    t.trueY.push_back(dy - TrueDriftY(0, s.frames));
    for (size_t k = 0; k < sx.size(); ++k) {
      const bool fiducial = int(k) >= s.sites;
      if (uniform(rng) >= (fiducial ? s.fiducialPresence : s.onProbability)) continue;
      t.x.push_back(float(sx[k] + dx + noise(rng)));
      t.y.push_back(float(sy[k] + dy + noise(rng)));
      t.frame.push_back(f);
    }
  }
  return t;
}

// RMS over frames of the difference between an estimated drift (stride floats per frame) and the
// truth, after removing the mean difference (a constant offset translates the whole table and does
// not blur it).
inline double DriftRmsError(const DriftTable& t, const std::vector<float>& drift, int stride) {
  const size_t n = t.trueX.size();
  double mx = 0, my = 0, sum = 0;
  for (size_t f = 0; f < n; ++f) mx += drift[f * stride] - t.trueX[f], my += drift[f * stride + 1] - t.trueY[f];
  mx /= n, my /= n;
  for (size_t f = 0; f < n; ++f)
    sum += std::pow(drift[f * stride] - t.trueX[f] - mx, 2) + std::pow(drift[f * stride + 1] - t.trueY[f] - my, 2);
  return std::sqrt(sum / n);
}

}  // namespace pinpoint::testing
