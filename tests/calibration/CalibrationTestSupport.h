#pragma once
// Bead stacks of the pupil-function PSF for the calibration tests, and the calibration of one.

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace pinpoint::testing {

// A simulated bead stack: frames (uint16 counts) and its truth.
struct BeadStack {
  BeadStackConfig config{};
  PupilPSFParams pupil{};
  std::vector<uint16_t> counts;
  std::vector<GroundTruthSpot> truth;

  std::vector<float> Floats() const { return std::vector<float>(counts.begin(), counts.end()); }
};

// The pupil PSF of pupil.h's defaults with 70 nm RMS astigmatism, in 21-pixel patches.
inline PupilPSFParams AstigmaticPupil(float astigmatism = 70) {
  PupilPSFParams p;
  PupilPSF_DefaultParams(&p);
  p.astigmatism = astigmatism;
  p.roisize = 21;
  p.gridSize = 0;
  return p;
}

// Beads in a 96 x 96 frame, z from -0.6 to 0.6 um every 50 nm (25 frames), camera offset 100.
inline BeadStack SimulateBeads(int beads, float photons, uint32_t seed, float minSeparation = 16,
                               float zSpread = 0) {
  BeadStack s;
  s.config.width = 96, s.config.height = 96;
  s.config.numBeads = beads;
  s.config.numFrames = 25;
  s.config.seed = seed;
  s.config.photons = photons;
  s.config.background = 10;
  s.config.zStart = -0.6f;
  s.config.zStep = 0.05f;
  s.config.zSpread = zSpread;
  s.config.border = 12;
  s.config.minSeparation = minSeparation;
  s.config.camera = {100, 1, 0, 1};
  s.pupil = AstigmaticPupil();
  s.counts.resize(size_t(s.config.numFrames) * s.config.width * s.config.height);
  s.truth.resize(size_t(s.config.numFrames) * beads);
  EXPECT_EQ(BeadStack_Simulate(&s.config, &s.pupil, s.counts.data(), s.truth.data()), 1) << GetLastErrorMessage();
  return s;
}

struct CalibrationDeleter {
  void operator()(BeadCalibration* c) const { BeadCalibration_Destroy(c); }
};
using CalibrationPtr = std::unique_ptr<BeadCalibration, CalibrationDeleter>;

inline BeadCalibrationSettings SettingsFor(const BeadStack& s) {
  BeadCalibrationSettings settings;
  BeadCalibration_DefaultSettings(&settings);
  settings.zStep = s.config.zStep;
  settings.offset = s.config.camera.offset;
  settings.gain = s.config.camera.gain;
  return settings;
}

}  // namespace pinpoint::testing
