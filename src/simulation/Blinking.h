#pragma once
// On/off kinetics of the simulated emitters: a two-state Markov chain per emitter that changes
// state only between frames. An emitter that is on stays on for a geometrically distributed number
// of frames with mean meanOnFrames; the off-to-on rate is set so that, in the long run, a fraction
// dutyCycle of the frames are on. The first frame draws each emitter's state from that long-run
// distribution, so the movie starts in equilibrium.

#include "simulation/SimRandom.h"

#include <cstdint>
#include <vector>

namespace pinpoint::simulation {

struct BlinkingRates {
  double pOnToOff;  // per frame
  double pOffToOn;  // per frame
};

// Rates of a chain with the given mean on-time (frames, >= 1) and duty cycle (0 < d <= 1). Throws
// std::invalid_argument when no chain has them: the off-to-on probability would exceed 1, which
// happens for d > meanOnFrames / (meanOnFrames + 1).
BlinkingRates ComputeBlinkingRates(double meanOnFrames, double dutyCycle);

class BlinkingEmitters {
 public:
  BlinkingEmitters(int count, double meanOnFrames, double dutyCycle, uint64_t seed);

  // The states of frame `frame` (0, 1, 2, ... in order), derived from those of the previous
  // frame. Does not change the object: Commit makes them current.
  std::vector<uint8_t> NextStates(int frame) const { return NextStates(frame, on_); }
  // The states of frame `frame` after `previous`, the states of frame - 1 (empty for frame 0):
  // frames can be drawn ahead of the committed one.
  std::vector<uint8_t> NextStates(int frame, const std::vector<uint8_t>& previous) const;
  void Commit(std::vector<uint8_t> states) { on_ = std::move(states); }

  const BlinkingRates& Rates() const { return rates_; }

 private:
  BlinkingRates rates_;
  double dutyCycle_;
  uint64_t seed_;
  std::vector<uint8_t> on_;  // states of the last committed frame; empty before frame 0
  int count_;
};

}  // namespace pinpoint::simulation
