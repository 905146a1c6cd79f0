#pragma once
// The simulated camera: turns a frame of expected photon counts into camera counts. Per pixel,
//   n      ~ Poisson(expected photons)                    shot noise
//   e      = n, or Gamma(n, emGain) / emGain for an EMCCD  electron multiplication (mean n, excess
//                                                          noise factor 2 for large gains)
//   counts = offset + gain * e + Normal(0, variance)       read noise, counts
// rounded to the nearest integer and clipped to [0, 65535]. offset, gain and variance are the
// camera's scalars or, for an sCMOS camera, per-pixel maps. gain is in counts per photon, as the
// queue's sCMOS calibration expects it.

#include <pinpoint/pinpoint.h>

#include <cstdint>
#include <vector>

namespace pinpoint::simulation {

class CameraModel {
 public:
  // Throws std::invalid_argument for a non-positive or non-finite gain, a negative read noise or
  // offset, or an emGain below 1.
  CameraModel(const MovieSimCamera& camera, int width, int height);

  // Per-pixel offset (counts), gain (counts per photon) and read-noise variance (counts^2) maps of
  // width x height values; all null returns to the camera's scalars. Checks every value first and
  // keeps the previous maps when one is invalid.
  void SetMaps(const float* offset, const float* gain, const float* variance);

  // Counts of row `row` from its expected photons, with draws seeded by `seed`.
  void RecordRow(const float* expected, int row, uint64_t seed, uint16_t* counts) const;

 private:
  MovieSimCamera camera_;
  int width_, height_;
  std::vector<float> offset_, gain_, readNoiseSd_;  // empty: the scalars
};

}  // namespace pinpoint::simulation
