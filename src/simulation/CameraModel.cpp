/*
 * Validates the camera's parameters and converts rows of expected photons into noisy 16-bit
 * counts. The constructor checks the scalars, SetMaps replaces them by per-pixel maps or restores
 * them, and RecordRow reads whichever is in force. RecordRow changes nothing in the object and
 * keeps its generators local, so rows can be recorded in any order or in parallel, as long as
 * SetMaps does not run meanwhile.
 */
#include "simulation/CameraModel.h"

#include "core/ArgumentChecks.h"
#include "simulation/SimRandom.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

namespace pinpoint::simulation {

namespace {

// SIZE_MAX as pixel marks a scalar. Valid values return before the message text is built, which
// matters because the map checks call this three times per pixel.
void CheckCameraValue(const char* name, float value, bool positive, size_t pixel = SIZE_MAX) {
  if (std::isfinite(value) && (positive ? value > 0 : value >= 0)) return;
  const std::string what =
      std::string("camera ") + name + (pixel == SIZE_MAX ? "" : SPrintf(" at pixel %zu", pixel));
  if (positive) RequirePositiveFinite(value, what.c_str());
  RequireNonNegativeFinite(value, what.c_str());
}

}  // namespace

CameraModel::CameraModel(const MovieSimCamera& camera, int width, int height)
    : camera_(camera), width_(width), height_(height) {
  CheckCameraValue("offset", camera.offset, false);
  CheckCameraValue("gain", camera.gain, true);
  CheckCameraValue("readNoise", camera.readNoise, false);
  if (!(camera.emGain >= 1) || !std::isfinite(camera.emGain))
    throw std::invalid_argument("camera emGain must be at least 1 (1: no electron multiplication), got " +
                                std::to_string(camera.emGain));
}

void CameraModel::SetMaps(const float* offset, const float* gain, const float* variance) {
  if (!offset && !gain && !variance) {
    offset_.clear();
    gain_.clear();
    readNoiseSd_.clear();
    return;
  }
  if (!offset || !gain || !variance)
    throw std::invalid_argument("camera maps: offset, gain and variance are all needed (or all null)");
  const size_t n = size_t(width_) * size_t(height_);
  for (size_t i = 0; i < n; ++i) {
    CheckCameraValue("offset map", offset[i], false, i);
    CheckCameraValue("gain map", gain[i], true, i);
    CheckCameraValue("variance map", variance[i], false, i);
  }
  offset_.assign(offset, offset + n);
  gain_.assign(gain, gain + n);
  readNoiseSd_.resize(n);
  // Stored as standard deviations, the form in which RecordRow scales its normal draws.
  for (size_t i = 0; i < n; ++i) readNoiseSd_[i] = std::sqrt(variance[i]);
}

void CameraModel::RecordRow(const float* expected, int row, uint64_t seed, uint16_t* counts) const {
  SimRandom random(seed);
  std::normal_distribution<double> normal;
  PoissonDraws poisson;
  const bool maps = !offset_.empty();
  const size_t first = size_t(row) * size_t(width_);
  for (int c = 0; c < width_; ++c) {
    const size_t i = first + size_t(c);
    double electrons = 0;
    if (expected[c] > 0) electrons = double(poisson(random, expected[c]));
    // Gamma with shape n and scale emGain has mean n * emGain, so the division restores the mean n
    // and leaves the added spread: 10 electrons stay 10 on average, with variance 10. Zero
    // electrons are skipped because the shape must be positive.
    if (camera_.emGain > 1 && electrons > 0)
      electrons = std::gamma_distribution<double>(electrons, camera_.emGain)(random) / camera_.emGain;
    const double offset = maps ? offset_[i] : camera_.offset;
    const double gain = maps ? gain_[i] : camera_.gain;
    const double sd = maps ? readNoiseSd_[i] : camera_.readNoise;
    double value = offset + gain * electrons;
    if (sd > 0) value += sd * normal(random);
    // Clamped before the cast, because converting an out-of-range double to uint16_t is undefined;
    // read noise can push a dark pixel below 0.
    counts[c] = uint16_t(std::clamp(std::nearbyint(value), 0.0, 65535.0));
  }
}

}  // namespace pinpoint::simulation
