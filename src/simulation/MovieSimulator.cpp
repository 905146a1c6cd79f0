/*
 * Simulates a movie of blinking emitters, delivered one frame at a time in order with the true
 * positions and photon numbers. The constructor checks the configuration and fixes the emitters;
 * NextFrame then hands out frames that RenderAhead has prepared in parallel batches. The blinking
 * state advances only when a frame is handed out, so frame_, the committed states and the position
 * in the batch move together. Noise is seeded by frame and row, so the counts do not depend on
 * batch size or thread scheduling.
 */
#include "simulation/MovieSimulator.h"

#include "core/ArgumentChecks.h"
#include "core/WorkerPool.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace pinpoint::simulation {

namespace {

// Together with the blinking stream's 2, these tags must stay distinct: they separate the random
// sequences derived from one seed. Changing a value changes the movie a seed produces.
constexpr uint64_t kPlacementStream = 1;
constexpr uint64_t kPixelStream = 3;

void Require(bool ok, const std::string& message) {
  if (!ok) throw std::invalid_argument(message);
}

bool Finite(float v) { return std::isfinite(v); }

// Returns its argument so that the check can run inside the constructor's initializer list.
const MovieSimConfig& Checked(const MovieSimConfig& c) {
  Require(c.width > 0 && c.height > 0,
          "frame size must be positive, got " + std::to_string(c.width) + " x " +
              std::to_string(c.height));
  // The product is formed in 64 bits, where two ints cannot overflow. The limit of 2^30 pixels
  // still admits 32768 x 32768.
  Require(int64_t(c.width) * c.height <= (int64_t(1) << 30),
          "frame size " + std::to_string(c.width) + " x " + std::to_string(c.height) + " is too large");
  RequireNotNegative(c.numEmitters, "numEmitters");
  RequireNonNegativeFinite(c.photons, "photons");
  RequireNonNegativeFinite(c.background, "background");
  RequireNonNegativeFinite(c.border, "border");
  RequireNonNegativeFinite(c.minSeparation, "minSeparation");
  RequireInRange(c.numPatterns, 0, MOVIESIM_MAX_PATTERNS, "numPatterns");
  for (int i = 0; i < c.numPatterns; ++i) {
    const SILM_Modulation& m = c.patterns[i];
    Require(Finite(m.kx) && Finite(m.ky) && Finite(m.depth) && Finite(m.phase) &&
                Finite(m.relint) && m.relint >= 0 && m.depth >= 0 && m.depth <= 1,
            "patterns[" + std::to_string(i) +
                "] needs finite values, relint >= 0 and depth in [0, 1]");
  }
  // sigma is checked only for the round spot; astigmatic widths follow from the calibration, which
  // PsfOf tries out over the z range.
  if (c.astigmatic) {
    Require(Finite(c.zMin) && Finite(c.zMax) && c.zMin <= c.zMax,
            "z range must be finite with zMin <= zMax, got [" + std::to_string(c.zMin) + ", " +
                std::to_string(c.zMax) + "]");
  } else {
    Require(c.sigma > 0 && c.sigma <= kMaxSpotWidth,
            SPrintf("sigma must be positive and at most %g pixels, the widest spot the simulator "
                    "draws, got %g", kMaxSpotWidth, c.sigma));
  }
  return c;
}

SimulatedPsf PsfOf(const MovieSimConfig& c) {
  SimulatedPsf psf;
  psf.astigmatic = c.astigmatic != 0;
  psf.sigma = c.sigma;
  psf.calibration = c.calibration;
  // The returned sizes are dropped; the calls serve to reject a calibration at both ends and the
  // middle of the range.
  if (psf.astigmatic) {  // the widths must exist over the whole z range
    SpotPatchSize(psf, c.zMin);
    SpotPatchSize(psf, c.zMax);
    SpotPatchSize(psf, 0.5f * (c.zMin + c.zMax));
  }
  return psf;
}

// Positions placed so far, bucketed in cells of the separation, so that checking a candidate looks
// at the 3 x 3 cells around it only.
class SeparationGrid {
 public:
  // A cell is never narrower than the separation, so a conflicting position lies at most one cell
  // away: with separation 2.5, x = 6 falls in column 2 and conflicts between 3.5 and 8.5 lie in
  // columns 1 to 3. The minimum side of 1 pixel bounds the number of cells for tiny separations.
  // Separation 0 leaves the grid empty, which turns Free and Add into no-ops.
  SeparationGrid(int width, int height, float separation)
      : separation_(separation),
        cell_(std::max(separation, 1.0f)),
        columns_(int(float(width) / cell_) + 1),
        rows_(int(float(height) / cell_) + 1),
        cells_(separation > 0 ? size_t(columns_) * size_t(rows_) : 0) {}

  bool Free(float x, float y) const {
    if (cells_.empty()) return true;
    const int cx = Column(x), cy = Row(y);
    for (int r = std::max(0, cy - 1); r <= std::min(rows_ - 1, cy + 1); ++r)
      for (int c = std::max(0, cx - 1); c <= std::min(columns_ - 1, cx + 1); ++c)
        for (const auto& [px, py] : cells_[size_t(r) * columns_ + c])
          if (std::hypot(px - x, py - y) < separation_) return false;
    return true;
  }

  void Add(float x, float y) {
    if (!cells_.empty()) cells_[size_t(Row(y)) * columns_ + Column(x)].emplace_back(x, y);
  }

 private:
  int Column(float x) const { return std::clamp(int(x / cell_), 0, columns_ - 1); }
  int Row(float y) const { return std::clamp(int(y / cell_), 0, rows_ - 1); }

  float separation_, cell_;
  int columns_, rows_;
  std::vector<std::vector<std::pair<float, float>>> cells_;
};

std::vector<Emitter> PlaceEmitters(const MovieSimConfig& c, const float* given) {
  std::vector<Emitter> emitters(size_t(c.numEmitters));
  // Given positions are three floats per emitter, z included even where it is ignored. They are
  // taken as they are: border and minSeparation govern random placement only.
  if (given) {
    for (size_t i = 0; i < emitters.size(); ++i) {
      emitters[i] = {given[3 * i], given[3 * i + 1], c.astigmatic ? given[3 * i + 2] : 0.0f};
      Require(Finite(emitters[i].x) && Finite(emitters[i].y) && Finite(emitters[i].z),
              "emitter " + std::to_string(i) + " has a position that is not finite");
    }
    return emitters;
  }
  // Positions run between the centres of the outermost pixels, less the border: width 64 and
  // border 5 give a span of 53, so x lies between 5 and 58.
  const float xSpan = float(c.width - 1) - 2 * c.border, ySpan = float(c.height - 1) - 2 * c.border;
  Require(c.numEmitters == 0 || (xSpan >= 0 && ySpan >= 0),
          "border " + std::to_string(c.border) + " leaves no room for emitters in the frame");
  SimRandom random(StreamSeed(c.seed, kPlacementStream));
  SeparationGrid taken(c.width, c.height, c.minSeparation);
  // The budget is shared by all emitters, 11000 tries for 10 of them, and turns a separation that
  // cannot be met into an error instead of an endless loop.
  const int64_t maxAttempts = 1000 * int64_t(c.numEmitters) + 1000;
  int64_t attempts = 0;
  for (Emitter& e : emitters) {
    do {
      Require(++attempts <= maxAttempts,
              "minSeparation " + std::to_string(c.minSeparation) + " leaves no room for " +
                  std::to_string(c.numEmitters) + " emitters in the frame");
      e.x = c.border + float(random.Uniform()) * xSpan;
      e.y = c.border + float(random.Uniform()) * ySpan;
    } while (!taken.Free(e.x, e.y));
    taken.Add(e.x, e.y);
    e.z = c.astigmatic ? c.zMin + float(random.Uniform()) * (c.zMax - c.zMin) : 0.0f;
  }
  return emitters;
}

}  // namespace

// Pixels of the frames one batch holds at most (a batch is at least one frame).
constexpr size_t kBatchPixels = size_t(16) << 20;

MovieSimulator::MovieSimulator(const MovieSimConfig& config, const float* emitters)
    : config_(Checked(config)),
      psf_(PsfOf(config)),
      emitters_(PlaceEmitters(config, emitters)),
      blinking_(config.numEmitters, config.meanOnFrames, config.dutyCycle, config.seed),
      camera_(config.camera, config.width, config.height) {
  // Tries the width at each emitter's own z, since given positions need not lie within zMin and
  // zMax.
  for (const Emitter& e : emitters_) SpotPatchSize(psf_, e.z);
}

void MovieSimulator::SetBackground(const float* background) {
  if (!background) {
    background_.clear();
    DropAhead();
    return;
  }
  const size_t n = size_t(config_.width) * size_t(config_.height);
  // The whole map is checked before it is stored, so a rejected map leaves the previous one in
  // place.
  for (size_t i = 0; i < n; ++i)
    Require(Finite(background[i]) && background[i] >= 0,
            "background map value at pixel " + std::to_string(i) +
                " must be finite and not negative, got " + std::to_string(background[i]));
  background_.assign(background, background + n);
  // Frames already rendered ahead contain the old background and must not be handed out.
  DropAhead();
}

float MovieSimulator::PhotonsAt(const Emitter& e, int frame) const {
  if (config_.numPatterns == 0) return config_.photons;
  // Patterns repeat in frame order: with 3 patterns, frame 7 uses record 1. Since depth is at most
  // 1, the photon number cannot become negative; 1000 photons with depth 0.8 and relint 1 vary
  // between 200 and 1800.
  const SILM_Modulation& m = config_.patterns[frame % config_.numPatterns];
  const float phi = (e.y * m.ky + e.x * m.kx) - m.phase;
  return config_.photons * (std::sin(phi) * m.depth + 1.0f) * m.relint;
}

// Builds the noise-free image: the background overwrites whatever the reused buffer held, then
// each emitter that is on adds its spot. `on` needs one entry per emitter.
void MovieSimulator::RenderExpected(int frame, const std::vector<uint8_t>& on, std::vector<float>& expected) const {
  expected.resize(size_t(config_.width) * size_t(config_.height));
  if (background_.empty())
    std::fill(expected.begin(), expected.end(), config_.background);
  else
    std::copy(background_.begin(), background_.end(), expected.begin());
  for (size_t i = 0; i < emitters_.size(); ++i)
    if (on[i])
      AddSpot(expected.data(), config_.width, config_.height, psf_, emitters_[i].x,
              emitters_[i].y, emitters_[i].z, PhotonsAt(emitters_[i], frame));
}

void MovieSimulator::Render(int frame, const std::vector<uint8_t>& on, std::vector<float>& expected,
                            uint16_t* counts) const {
  RenderExpected(frame, on, expected);
  const size_t width = size_t(config_.width);
  detail::ParallelFor(size_t(config_.height), [&](size_t row) {
    camera_.RecordRow(expected.data() + row * width, int(row),
                      StreamSeed(config_.seed, kPixelStream, uint64_t(frame), row), counts + row * width);
  });
}

void MovieSimulator::RenderAhead() {
  const size_t pixels = size_t(config_.width) * size_t(config_.height);
  // Two frames per pool thread, within the pixel budget: 512 x 512 frames allow 64, so 8 threads
  // give a cap of 16. Frames beyond the budget make the quotient 0, hence the lower bound of 1.
  const int cap = std::max(1, std::min(2 * detail::PoolConcurrency(), int(kBatchPixels / pixels)));
  const int n = std::min(batch_, cap);
  // Batches double up to the cap, so a short movie does not pay for many unused frames.
  batch_ = std::min(2 * batch_, cap);
  // The blinking chain in frame order, from the last committed frame on. The buffers of the frames
  // handed out are used again (fresh ones would be page-faulted in, frame after frame).
  std::vector<Rendered> batch(static_cast<size_t>(n));
  // Runs serially because each frame's states need those of the frame before. The blinking object
  // itself stays at the last frame handed out.
  for (int k = 0; k < n; ++k) {
    batch[size_t(k)].on = k == 0 ? blinking_.NextStates(frame_) : blinking_.NextStates(frame_ + k, batch[size_t(k - 1)].on);
    if (size_t(k) < ahead_.size()) batch[size_t(k)].counts = std::move(ahead_[size_t(k)].counts);
    batch[size_t(k)].counts.resize(pixels);
  }
  // Sized before the parallel part, so each worker touches only its own element.
  if (expected_.size() < size_t(n)) expected_.resize(size_t(n));
  std::vector<std::string> errors(static_cast<size_t>(n));
  // Workers store failures in their own slot and the calling thread rethrows the first in frame
  // order. An empty string means success, so an exception without text gets a substitute message.
  detail::ParallelFor(size_t(n), [&](size_t k) {
    try {
      Render(frame_ + int(k), batch[k].on, expected_[k], batch[k].counts.data());
    } catch (const std::exception& e) {
      errors[k] = e.what();
      if (errors[k].empty()) errors[k] = "frame could not be rendered";
    }
  });
  for (const std::string& error : errors)
    if (!error.empty()) throw std::runtime_error(error);
  // Reached only when the whole batch succeeded; after a failure, frame_ and the committed states
  // are unchanged and the next call starts from the same frame.
  ahead_ = std::move(batch);
  handed_ = 0;
}

int MovieSimulator::NextFrame(uint16_t* frame, GroundTruthSpot* truth, int truthCapacity) {
  if (handed_ == ahead_.size()) RenderAhead();
  Rendered& next = ahead_[handed_];
  const int active = int(std::count(next.on.begin(), next.on.end(), uint8_t(1)));
  // Checked before any output or state changes, so a caller whose truth buffer was too small can
  // call again with a larger one and get the same frame.
  Require(active <= truthCapacity, "frame " + std::to_string(frame_) + " has " +
                                       std::to_string(active) +
                                       " emitters on, more than the truth capacity of " +
                                       std::to_string(truthCapacity));
  std::copy(next.counts.begin(), next.counts.end(), frame);
  int n = 0;
  for (size_t i = 0; i < emitters_.size(); ++i)
    if (next.on[i])
      truth[n++] = {frame_, emitters_[i].x, emitters_[i].y, emitters_[i].z, PhotonsAt(emitters_[i], frame_)};
  // Moves the states away, so it must follow the truth loop that reads them.
  blinking_.Commit(std::move(next.on));
  ++handed_;
  ++frame_;
  return n;
}

}  // namespace pinpoint::simulation
