#pragma once
// Camera frames in photons per pixel, corrected on the tool's side for queues without a camera
// stage of their own: (counts - offset) / gain, with scalar values or sCMOS maps.

#include <vector>

#include "commands/Common.h"
#include "io/MovieReader.h"

namespace pinpoint::cli {

class CameraCorrection {
 public:
  // Loads the maps, when given, for frames of the movie's size (throws naming a map that fails).
  CameraCorrection(const CameraOptions& camera, const MovieInfo& info);

  // `count` frames of the movie's pixel type in photons.
  std::vector<float> Photons(const void* pixels, int count) const;

  // One frame as a queue that fits Poisson counts takes it: in photons plus the read-noise
  // variance in photons squared, variance / gain^2 per pixel, so the read noise enters the fit as
  // the extra Poisson background of the same variance (the camera stage of the Gaussian queues
  // does the same). The result stays valid until the next call.
  const float* QueueFrame(const void* pixels);

 private:
  MovieInfo info_;
  bool perPixel_;
  std::vector<float> offset_, gain_;
  std::vector<float> readNoisePhotons_;  // per pixel, or one value
  std::vector<float> frame_;
};

}  // namespace pinpoint::cli
