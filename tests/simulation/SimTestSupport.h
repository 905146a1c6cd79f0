#pragma once
// Helpers of the simulator and evaluation tests: configurations, a simulator handle that cleans up,
// and an independent (double-precision) evaluation of the pixel-integrated Gaussian.

#include <pinpoint/pinpoint.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace pinpoint::testing {

// A small 2D movie: a 48 x 40 frame, ideal camera (1 count per photon, no offset, no read noise),
// emitters always on.
inline MovieSimConfig SmallConfig() {
  MovieSimConfig c{};
  c.width = 48;
  c.height = 40;
  c.numEmitters = 6;
  c.seed = 12345;
  c.photons = 1500;
  c.background = 5;
  c.meanOnFrames = 3;
  c.dutyCycle = 1;
  c.astigmatic = 0;
  c.sigma = 1.3f;
  c.calibration.x = {1.3f, -0.15f, 0.35f, 0.0f};
  c.calibration.y = {1.3f, 0.15f, 0.35f, 0.0f};
  c.zMin = -0.25f;
  c.zMax = 0.25f;
  c.border = 4;
  c.camera = {0, 1, 0, 1};
  return c;
}

// A movie to measure the PSF width from: blinking emitters (30 in a 96 x 96 frame, on half the
// time) at 3000 photons on 10 per pixel, an offset-and-gain camera with a little read noise.
inline MovieSimConfig BlinkingWidthMovie(float sigma, uint32_t seed) {
  MovieSimConfig c = SmallConfig();
  c.width = c.height = 96;
  c.numEmitters = 30;
  c.seed = seed;
  c.photons = 3000;
  c.background = 10;
  c.dutyCycle = 0.5f;
  c.sigma = sigma;
  c.border = 8;
  c.camera = {100.0f, 2.0f, 1.0f, 1.0f};
  return c;
}

struct SimDeleter {
  void operator()(MovieSimulator* sim) const { MovieSim_Destroy(sim); }
};
using SimHandle = std::unique_ptr<MovieSimulator, SimDeleter>;

inline SimHandle CreateSim(const MovieSimConfig& config, const float* emitters = nullptr) {
  return SimHandle(MovieSim_Create(&config, emitters));
}

struct SimFrame {
  std::vector<uint16_t> pixels;
  std::vector<GroundTruthSpot> truth;
};

// The next frame; truth sized for every emitter.
inline SimFrame NextFrame(MovieSimulator* sim, const MovieSimConfig& config) {
  SimFrame f{std::vector<uint16_t>(size_t(config.width) * config.height),
             std::vector<GroundTruthSpot>(size_t(config.numEmitters))};
  const int n = MovieSim_NextFrame(sim, f.pixels.data(), f.truth.data(), config.numEmitters);
  f.truth.resize(size_t(n < 0 ? 0 : n));
  return f;
}

// Fraction of a unit Gaussian (centre q, width s) in pixel k = [k - 1/2, k + 1/2].
inline double PixelFraction(int k, double q, double s) {
  return 0.5 * (std::erf((k - q + 0.5) / (std::sqrt(2.0) * s)) -
                std::erf((k - q - 0.5) / (std::sqrt(2.0) * s)));
}

inline double AstigmaticWidth(const Gauss3D_AxisCalibration& a, double z) {
  const double dz = z - a.gamma;
  return a.sigma0 * std::sqrt(1 + dz * dz / (a.d * a.d) + a.A * dz * dz * dz / (a.d * a.d));
}

}  // namespace pinpoint::testing
