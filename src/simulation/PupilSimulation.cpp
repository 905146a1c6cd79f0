/*
 * Draws camera frames whose spots are pupil PSF images, either as a blinking movie handed out one
 * frame per call or as a bead stack written in a single call. Both paths check the configuration,
 * fix the positions and compute one patch per position up front. Each frame then starts from the
 * uniform background, gains the scaled patches of its emitters and goes through the camera row by
 * row. The truth records are written from the same position array the patches were computed from,
 * so index i must mean the same emitter in both.
 */
#include "simulation/PupilSimulation.h"

#include "core/WorkerPool.h"
#include "psf/PupilPSF.h"
#include "simulation/SimRandom.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace pinpoint::simulation {
namespace {

// Streams of the draws, apart from the movie simulator's own so the two never share draws.
constexpr uint64_t kPlacementStream = 11;
constexpr uint64_t kPixelStream = 13;
constexpr uint64_t kBeadDepthStream = 17;

void Require(bool ok, const std::string& message) {
  if (!ok) throw std::invalid_argument(message);
}

// %g keeps messages short: 0.5 prints as 0.5, where std::to_string would give 0.500000.
std::string Str(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

void CheckFrame(int width, int height) {
  Require(width > 0 && height > 0,
          "frame size must be positive, got " + std::to_string(width) + " x " + std::to_string(height));
  // The product is formed in 64 bits, so two large ints cannot overflow before the comparison. A
  // frame of 32768 x 32768 is exactly 2^30 pixels and still passes.
  Require(int64_t(width) * height <= (int64_t(1) << 30),
          "frame size " + std::to_string(width) + " x " + std::to_string(height) + " is too large");
}

// n positions uniform in the frame at least `border` inside and minSeparation apart (rejection;
// a bounded number of attempts so a crowded request fails instead of looping).
std::vector<float> PlaceRandom(int width, int height, int n, float border, float minSeparation,
                               uint64_t seed) {
  Require(std::isfinite(border) && border >= 0, "border must be finite and not negative");
  Require(std::isfinite(minSeparation) && minSeparation >= 0,
          "minSeparation must be finite and not negative");
  // Pixel centres sit at whole coordinates, so a row spans width - 1. With width 64 and border 4
  // the span is 63 - 8 = 55, which puts x between 4 and 59. A span of 0 is accepted and gives all
  // emitters the same coordinate.
  const float xSpan = float(width - 1) - 2 * border, ySpan = float(height - 1) - 2 * border;
  Require(n == 0 || (xSpan >= 0 && ySpan >= 0),
          "border " + Str(border) + " leaves no room in the frame");
  SimRandom random(StreamSeed(seed, kPlacementStream));
  std::vector<float> xy;
  xy.reserve(size_t(n) * 2);
  // The attempts are shared by all emitters, not counted for each: 100 emitters get 101000 in
  // total.
  const int64_t maxAttempts = 1000 * int64_t(n) + 1000;
  int64_t attempts = 0;
  const float minSq = minSeparation * minSeparation;
  for (int i = 0; i < n; ++i) {
    for (;;) {
      Require(++attempts <= maxAttempts, "minSeparation " + Str(minSeparation) + " leaves no room for " +
                                             std::to_string(n) + " emitters in the frame");
      // Declarators are evaluated in order, so x takes the first draw and y the second. Drawing
      // both as arguments of one call would leave the order to the compiler, and the same seed
      // could give other positions.
      const float x = border + float(random.Uniform()) * xSpan, y = border + float(random.Uniform()) * ySpan;
      bool free = true;
      // Each candidate is compared with the emitters placed so far until one is too close, so the
      // work grows with the square of n. A minSeparation of 0 accepts every candidate.
      for (size_t j = 0; free && j < xy.size(); j += 2) {
        const float dx = xy[j] - x, dy = xy[j + 1] - y;
        free = dx * dx + dy * dy >= minSq;
      }
      if (free) {
        xy.push_back(x);
        xy.push_back(y);
        break;
      }
    }
  }
  return xy;
}

// isfinite stands beside each comparison because infinity would pass the comparison alone.
void CheckCamera(const MovieSimCamera& c) {
  Require(std::isfinite(c.gain) && c.gain > 0, "camera gain must be positive");
  Require(std::isfinite(c.offset) && c.offset >= 0, "camera offset must not be negative");
  Require(std::isfinite(c.readNoise) && c.readNoise >= 0, "camera readNoise must not be negative");
  Require(std::isfinite(c.emGain) && c.emGain >= 1, "camera emGain must be at least 1");
}

// Shot noise, gain, offset and read noise of frame `frame`, row by row on the worker pool.
void RecordFrame(const CameraModel& camera, const std::vector<float>& expected, int width, int height,
                 uint32_t seed, int frame, uint16_t* out) {
  detail::ParallelFor(size_t(height), [&](size_t row) {
    // Each row reads and writes only its own slice and seeds its own stream from seed, frame and
    // row, so rows can run in any order without sharing state.
    camera.RecordRow(expected.data() + row * size_t(width), int(row),
                     StreamSeed(seed, kPixelStream, uint64_t(frame), row), out + row * size_t(width));
  });
}

// Returns its argument so that the check can run inside a constructor's initialiser list, ahead of
// the members built from the configuration. The border and minSeparation are checked in
// PlaceRandom instead, because they matter only when positions are drawn.
const MovieSimConfig& CheckedMovie(const MovieSimConfig& c) {
  CheckFrame(c.width, c.height);
  Require(c.numEmitters >= 0, "numEmitters must not be negative");
  Require(std::isfinite(c.photons) && c.photons >= 0, "photons must be finite and not negative");
  Require(std::isfinite(c.background) && c.background >= 0, "background must be finite and not negative");
  Require(std::isfinite(c.zMin) && std::isfinite(c.zMax) && c.zMin <= c.zMax,
          "zMin and zMax must be finite with zMin <= zMax");
  Require(c.numPatterns == 0, "structured illumination is not offered with the pupil PSF");
  CheckCamera(c.camera);
  return c;
}

std::vector<float> MovieEmitters(const MovieSimConfig& c, const float* given) {
  std::vector<float> xyz(size_t(c.numEmitters) * 3);
  if (given) {
    for (size_t i = 0; i < xyz.size(); ++i) {
      // Three values belong to each emitter, so a bad value at i = 7 is reported as emitter 2.
      // Given positions only have to be finite: they may lie outside the frame or closer together
      // than minSeparation.
      Require(std::isfinite(given[i]), "emitter " + std::to_string(i / 3) + " has a position that is not finite");
      xyz[i] = given[i];
    }
    return xyz;
  }
  const std::vector<float> xy = PlaceRandom(c.width, c.height, c.numEmitters, c.border, c.minSeparation, c.seed);
  // Index 1 separates the depth draws from those of PlaceRandom, which uses index 0 of the same
  // stream. The number of rejected candidates therefore does not shift the depths.
  SimRandom random(StreamSeed(c.seed, kPlacementStream, 1));
  for (int i = 0; i < c.numEmitters; ++i) {
    xyz[3 * i] = xy[2 * i];
    xyz[3 * i + 1] = xy[2 * i + 1];
    xyz[3 * i + 2] = c.zMin + float(random.Uniform()) * (c.zMax - c.zMin);
  }
  return xyz;
}

}  // namespace

// A gridSize other than 0 is returned as it came, without the checks below.
PupilPSFParams ResolvePupilGrid(PupilPSFParams p) {
  if (p.gridSize != 0) return p;
  Require(p.roisize >= 1 && p.roisize <= 128, "pupil roisize must lie in [1, 128], got " + std::to_string(p.roisize));
  Require(p.oversample >= 1 && p.oversample <= 16, "pupil oversample must lie in [1, 16], got " + std::to_string(p.oversample));
  Require(std::isfinite(p.pixelSize) && p.pixelSize > 0, "pupil pixelSize must be positive");
  // The doubling stops once both conditions hold. With roisize 32, oversample 2 and a 100 nm
  // pixel, the samples need 128, but the field needs grid * 50 >= 12800, so the result is 256.
  int grid = 16;
  while (grid < 2 * p.roisize * p.oversample || double(grid) * p.pixelSize / p.oversample < 12800) grid *= 2;
  p.gridSize = grid;
  return p;
}

// Every position gets its patch here, whether or not its emitter is ever on, so memory grows with
// n * roisize * roisize and Add only has to scale and sum.
PupilPatches::PupilPatches(const PupilPSFParams& params, const std::vector<float>& xyz)
    : roisize_(params.roisize) {
  const PupilPSF psf(ResolvePupilGrid(params));
  const size_t n = xyz.size() / 3;
  originX_.resize(n);
  originY_.resize(n);
  std::vector<float> local(xyz.size());
  for (size_t i = 0; i < n; ++i) {
    // The emitter's pixel in the middle of the patch; the pupil PSF takes x, y in patch pixels.
    originX_[i] = int(std::lround(xyz[3 * i])) - roisize_ / 2;
    originY_[i] = int(std::lround(xyz[3 * i + 1])) - roisize_ / 2;
    // Only the offset within the patch reaches the PSF. For x = 20.3 and roisize 32 the origin is
    // 20 - 16 = 4 and the local x is 16.3, so the sub-pixel part is kept.
    local[3 * i] = xyz[3 * i] - float(originX_[i]);
    local[3 * i + 1] = xyz[3 * i + 1] - float(originY_[i]);
    local[3 * i + 2] = xyz[3 * i + 2] * 1000.0f;  // um -> nm
  }
  patches_.resize(n * size_t(roisize_) * roisize_);
  // Batches bound the memory of the FFT grids.
  constexpr size_t kBatch = 256;
  // The last batch may be short: 600 positions run as 256, 256 and 88. With no positions the PSF
  // is not computed at all.
  for (size_t first = 0; first < n; first += kBatch) {
    const size_t count = std::min(kBatch, n - first);
    psf.Compute(int(count), local.data() + 3 * first, patches_.data() + first * roisize_ * roisize_, false);
  }
}

// The index i must be below Count(); it is not checked here. Values are added, so overlapping
// spots sum, and photons that fall outside the frame are lost.
void PupilPatches::Add(float* image, int width, int height, size_t i, float photons) const {
  const float* patch = patches_.data() + i * size_t(roisize_) * roisize_;
  for (int r = 0; r < roisize_; ++r) {
    const int y = originY_[i] + r;
    if (y < 0 || y >= height) continue;
    for (int c = 0; c < roisize_; ++c) {
      const int x = originX_[i] + c;
      if (x >= 0 && x < width) image[size_t(y) * width + x] += photons * patch[r * roisize_ + c];
    }
  }
}

// Members are initialised in the order the class declares them. config_ comes first so that a bad
// configuration throws before anything is built from it, and xyz_ must stay ahead of patches_,
// which reads it.
PupilMovieSimulator::PupilMovieSimulator(const MovieSimConfig& config, const PupilPSFParams& pupil,
                                         const float* emitters)
    : config_(CheckedMovie(config)),
      xyz_(MovieEmitters(config, emitters)),
      blinking_(config.numEmitters, config.meanOnFrames, config.dutyCycle, config.seed),
      camera_(config.camera, config.width, config.height),
      patches_(pupil, xyz_),
      expected_(size_t(config.width) * config.height) {}

int PupilMovieSimulator::NextFrame(uint16_t* frame, GroundTruthSpot* truth, int truthCapacity) {
  std::vector<uint8_t> on = blinking_.NextStates(frame_);
  const int active = int(std::count(on.begin(), on.end(), uint8_t(1)));
  // Checked before frame, truth or frame_ is touched, so a call that throws here has written no
  // output and has not advanced the frame number.
  Require(active <= truthCapacity, "frame " + std::to_string(frame_) + " has " + std::to_string(active) +
                                       " emitters on, more than the truth capacity of " +
                                       std::to_string(truthCapacity));
  // expected_ is reused between calls, so the refill also clears the spots of the previous frame.
  std::fill(expected_.begin(), expected_.end(), config_.background);
  for (size_t i = 0; i < on.size(); ++i)
    if (on[i]) patches_.Add(expected_.data(), config_.width, config_.height, i, config_.photons);
  RecordFrame(camera_, expected_, config_.width, config_.height, config_.seed, frame_, frame);
  int n = 0;
  // Records follow emitter order, and the check above keeps n within truthCapacity. The photons
  // stored are the expected number, not the noisy count the camera recorded.
  for (size_t i = 0; i < on.size(); ++i)
    if (on[i]) truth[n++] = {frame_, xyz_[3 * i], xyz_[3 * i + 1], xyz_[3 * i + 2], config_.photons};
  // The states are moved away here, so this must follow the last loop that reads them.
  blinking_.Commit(std::move(on));
  ++frame_;
  return n;
}

void SimulateBeadStack(const BeadStackConfig& c, const PupilPSFParams& pupil, uint16_t* frames,
                       GroundTruthSpot* truth) {
  CheckFrame(c.width, c.height);
  Require(c.numBeads >= 1, "numBeads must be at least 1, got " + std::to_string(c.numBeads));
  Require(c.numFrames >= 1, "numFrames must be at least 1, got " + std::to_string(c.numFrames));
  // Each bead has its own patch in each frame, so this limits the number of patches to 2^24.
  Require(int64_t(c.numBeads) * c.numFrames <= (int64_t(1) << 24), "numBeads * numFrames is too large");
  Require(std::isfinite(c.photons) && c.photons >= 0, "photons must be finite and not negative");
  Require(std::isfinite(c.background) && c.background >= 0, "background must be finite and not negative");
  Require(std::isfinite(c.zStart) && std::isfinite(c.zStep), "zStart and zStep must be finite");
  Require(std::isfinite(c.zSpread) && c.zSpread >= 0, "zSpread must be finite and not negative");
  CheckCamera(c.camera);
  const std::vector<float> xy = PlaceRandom(c.width, c.height, c.numBeads, c.border, c.minSeparation, c.seed);
  SimRandom random(StreamSeed(c.seed, kBeadDepthStream));
  std::vector<float> offsets(size_t(c.numBeads));
  // The offset is centred on 0 and stays with its bead through the stack: a zSpread of 0.4 gives
  // offsets between -0.2 and 0.2.
  for (float& dz : offsets) dz = (float(random.Uniform()) - 0.5f) * c.zSpread;
  std::vector<float> xyz;
  xyz.reserve(size_t(c.numBeads) * c.numFrames * 3);
  // Positions are stored frame by frame: with 10 beads, bead 3 of frame 2 is entry 23. The loops
  // below rely on this order.
  for (int k = 0; k < c.numFrames; ++k)
    for (int b = 0; b < c.numBeads; ++b)
      xyz.insert(xyz.end(), {xy[2 * b], xy[2 * b + 1], c.zStart + float(k) * c.zStep + offsets[size_t(b)]});
  // Patches and camera are built before the first write, so an exception from either leaves frames
  // and truth untouched.
  const PupilPatches patches(pupil, xyz);
  const CameraModel camera(c.camera, c.width, c.height);
  std::vector<float> expected(size_t(c.width) * c.height);
  for (int k = 0; k < c.numFrames; ++k) {
    std::fill(expected.begin(), expected.end(), c.background);
    for (int b = 0; b < c.numBeads; ++b)
      patches.Add(expected.data(), c.width, c.height, size_t(k) * c.numBeads + b, c.photons);
    // The cast comes first so that the whole offset is computed in size_t; a long stack can exceed
    // the range of int.
    RecordFrame(camera, expected, c.width, c.height, c.seed, k, frames + size_t(k) * c.width * c.height);
  }
  for (int k = 0; k < c.numFrames; ++k)
    for (int b = 0; b < c.numBeads; ++b) {
      const size_t i = size_t(k) * c.numBeads + b;
      truth[i] = {k, xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2], c.photons};
    }
}

}  // namespace pinpoint::simulation
