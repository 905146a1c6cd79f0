#pragma once
// Simulated data drawn with the pupil-function PSF (simulate_pupil.h): blinking 3D movies and bead
// z-stacks. The spots are images of the pupil PSF (psf/PupilPSF.h) in a patch around each
// emitter's pixel; blinking and the camera are the movie simulator's (Blinking.h, CameraModel.h).

#include "simulation/Blinking.h"
#include "simulation/CameraModel.h"

#include <pinpoint/simulate_pupil.h>

#include <cstdint>
#include <vector>

namespace pinpoint::simulation {

// The pupil parameters with gridSize 0 replaced by the smallest power of 2 that holds
// 2 * roisize * oversample samples and a field of 12.8 um.
PupilPSFParams ResolvePupilGrid(PupilPSFParams params);

// The expected-photon patches of a set of emitters (x, y pixels of the frame, z um): each the
// pupil PSF in a roisize x roisize patch whose pixel (0, 0) is frame pixel (originX, originY).
class PupilPatches {
 public:
  PupilPatches(const PupilPSFParams& params, const std::vector<float>& xyz);
  // Adds photons * patch i to image (width x height), pixels outside the frame skipped.
  void Add(float* image, int width, int height, size_t i, float photons) const;
  size_t Count() const { return originX_.size(); }

 private:
  int roisize_;
  std::vector<int> originX_, originY_;
  std::vector<float> patches_;
};

class PupilMovieSimulator {
 public:
  // Throws std::invalid_argument naming the field for a configuration simulate_pupil.h refuses.
  PupilMovieSimulator(const MovieSimConfig& config, const PupilPSFParams& pupil, const float* emitters);

  void SetCameraMaps(const float* offset, const float* gain, const float* variance) {
    camera_.SetMaps(offset, gain, variance);
  }
  int NextFrame(uint16_t* frame, GroundTruthSpot* truth, int truthCapacity);
  const std::vector<float>& Emitters() const { return xyz_; }
  int NumEmitters() const { return config_.numEmitters; }

 private:
  MovieSimConfig config_;
  std::vector<float> xyz_;
  BlinkingEmitters blinking_;
  CameraModel camera_;
  PupilPatches patches_;
  std::vector<float> expected_;
  int frame_ = 0;
};

// Renders a bead stack (simulate_pupil.h); checks everything before writing.
void SimulateBeadStack(const BeadStackConfig& config, const PupilPSFParams& pupil, uint16_t* frames,
                       GroundTruthSpot* truth);

}  // namespace pinpoint::simulation
