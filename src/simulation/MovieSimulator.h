#pragma once
// A camera movie of blinking single emitters with its ground truth, generated one frame at a time
// (a long movie never has to be held in memory). Per frame: the emitters that are on (Blinking.h)
// each add `photons` expected photons (times the frame's illumination pattern at the emitter, when
// patterns are set) spread by the PSF (SpotRenderer.h) onto the background
// (uniform, or a per-pixel map), and the camera (CameraModel.h) adds shot noise, gain, offset and
// read noise and quantises to uint16. Deterministic for a seed: frame f is the same whichever
// thread count rendered it.
//
// Frames are rendered ahead in batches, the frames of a batch in parallel (the blinking chain is
// drawn in order first; every frame's noise has its own random streams), and handed out one by one.
// A batch doubles from one frame up to a few per core, so a short movie renders little it does not
// use; new camera maps or a new background drop the frames rendered ahead, which are rendered
// again under them.

#include "simulation/Blinking.h"
#include "simulation/CameraModel.h"
#include "simulation/SpotRenderer.h"

#include <pinpoint/pinpoint.h>

#include <cstdint>
#include <vector>

namespace pinpoint::simulation {

struct Emitter {
  float x, y, z;
};

class MovieSimulator {
 public:
  // emitters: numEmitters (x, y, z) positions, or null to place them uniformly at random at least
  // `border` pixels inside the frame and minSeparation apart, with z uniform in [zMin, zMax] (0 for
  // a 2D PSF). Throws
  // std::invalid_argument with the offending field for an invalid configuration.
  MovieSimulator(const MovieSimConfig& config, const float* emitters);

  // Expected background photons per pixel, width x height values; null returns to the uniform
  // `background`. Keeps the previous background when a value is negative or not finite.
  void SetBackground(const float* background);
  void SetCameraMaps(const float* offset, const float* gain, const float* variance) {
    camera_.SetMaps(offset, gain, variance);
    DropAhead();
  }

  // Renders the next frame into `frame` (width x height counts) and writes the emitters that are
  // on into `truth` (at most truthCapacity records, in emitter order). Returns their number. When
  // truthCapacity is too small, throws before anything changes: the same frame comes next.
  int NextFrame(uint16_t* frame, GroundTruthSpot* truth, int truthCapacity);

  int FrameNumber() const { return frame_; }
  const std::vector<Emitter>& Emitters() const { return emitters_; }
  const MovieSimConfig& Config() const { return config_; }

 private:
  // A frame rendered ahead: its blinking states and its counts.
  struct Rendered {
    std::vector<uint8_t> on;
    std::vector<uint16_t> counts;
  };

  void RenderAhead();
  // The frames rendered ahead are not handed out (they are rendered again); their buffers stay.
  void DropAhead() { handed_ = ahead_.size(); }
  void Render(int frame, const std::vector<uint8_t>& on, std::vector<float>& expected, uint16_t* counts) const;
  void RenderExpected(int frame, const std::vector<uint8_t>& on, std::vector<float>& expected) const;
  // Expected photons of an emitter in frame `frame`, under that frame's pattern if any.
  float PhotonsAt(const Emitter& e, int frame) const;

  MovieSimConfig config_;
  SimulatedPsf psf_;
  std::vector<Emitter> emitters_;
  BlinkingEmitters blinking_;
  CameraModel camera_;
  std::vector<float> background_;  // empty: uniform
  std::vector<Rendered> ahead_;    // frames frame_, frame_ + 1, ... rendered ahead
  std::vector<std::vector<float>> expected_;  // expected photons, one image per frame of a batch
  size_t handed_ = 0;              // of ahead_, handed out already
  int batch_ = 1;                  // frames the next batch renders
  int frame_ = 0;
};

}  // namespace pinpoint::simulation
