/*
 * Turns a mean on-time and a duty cycle into per-frame switching probabilities and draws the
 * on/off states of all emitters frame by frame. The draws depend only on the seed, the frame
 * number and the preceding states, so a frame can be drawn again, or ahead of the committed one,
 * with the same outcome.
 */
#include "simulation/Blinking.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace pinpoint::simulation {

namespace {
constexpr uint64_t kBlinkStream = 2;
}

BlinkingRates ComputeBlinkingRates(double meanOnFrames, double dutyCycle) {
  // Written as a negated comparison so that NaN fails it too.
  if (!(meanOnFrames >= 1) || !std::isfinite(meanOnFrames))
    throw std::invalid_argument("meanOnFrames must be at least 1 frame, got " +
                                std::to_string(meanOnFrames));
  if (!(dutyCycle > 0 && dutyCycle <= 1))
    throw std::invalid_argument("dutyCycle must be in (0, 1], got " + std::to_string(dutyCycle));
  // Always on: the formula below would divide by zero.
  if (dutyCycle == 1) return {0, 1};
  // With meanOnFrames 4 and dutyCycle 0.2, pOff is 0.25 and pOn is 0.25 * 0.2 / 0.8 = 0.0625.
  const double pOff = 1 / meanOnFrames;
  // Stationary on-fraction of the chain: pOn / (pOn + pOff) = dutyCycle.
  const double pOn = pOff * dutyCycle / (1 - dutyCycle);
  if (pOn > 1)
    throw std::invalid_argument("dutyCycle " + std::to_string(dutyCycle) +
                                " is out of reach with a mean on-time of " +
                                std::to_string(meanOnFrames) +
                                " frames: it must not exceed meanOnFrames / (meanOnFrames + 1)");
  return {pOff, pOn};
}

BlinkingEmitters::BlinkingEmitters(int count, double meanOnFrames, double dutyCycle, uint64_t seed)
    : rates_(ComputeBlinkingRates(meanOnFrames, dutyCycle)),
      dutyCycle_(dutyCycle),
      seed_(seed),
      count_(count) {}

std::vector<uint8_t> BlinkingEmitters::NextStates(int frame, const std::vector<uint8_t>& previous) const {
  SimRandom random(StreamSeed(seed_, kBlinkStream, uint64_t(frame)));
  std::vector<uint8_t> next(static_cast<size_t>(count_));
  for (int i = 0; i < count_; ++i) {
    // One draw per emitter whatever its state, so draw i belongs to emitter i.
    const double u = random.Uniform();
    if (previous.empty())
      next[i] = u < dutyCycle_;
    else
      next[i] = previous[i] ? u >= rates_.pOnToOff : u < rates_.pOffToOn;
  }
  return next;
}

}  // namespace pinpoint::simulation
