// Emitter kinetics: the long-run on fraction is the duty cycle and on-times have the requested
// mean; rates that no two-state chain has are refused.

#include "simulation/Blinking.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace pinpoint::simulation {
namespace {

TEST(Blinking, DutyCycleAndMeanOnTime) {
  const int emitters = 2000, frames = 400;
  const double meanOn = 4, duty = 0.1;
  BlinkingEmitters blinking(emitters, meanOn, duty, 99);
  std::vector<int> runLength(emitters, 0);
  std::vector<char> runStartedInMovie(emitters, 0);
  double onFrames = 0, completedRuns = 0, completedRunFrames = 0, runFrames2 = 0;
  for (int f = 0; f < frames; ++f) {
    std::vector<uint8_t> on = blinking.NextStates(f);
    for (int e = 0; e < emitters; ++e) {
      onFrames += on[e];
      if (on[e]) {
        if (runLength[e] == 0) runStartedInMovie[e] = f > 0;
        ++runLength[e];
      } else if (runLength[e] > 0) {
        if (runStartedInMovie[e]) {  // runs cut by the start of the movie are not whole
          completedRuns += 1;
          completedRunFrames += runLength[e];
          runFrames2 += double(runLength[e]) * runLength[e];
        }
        runLength[e] = 0;
      }
    }
    blinking.Commit(std::move(on));
  }
  const BlinkingRates rates = blinking.Rates();
  EXPECT_DOUBLE_EQ(rates.pOnToOff, 1 / meanOn);
  EXPECT_DOUBLE_EQ(rates.pOffToOn, 1 / meanOn * duty / (1 - duty));

  // The on fraction: variance of a chain's time average inflated by (1 + lambda) / (1 - lambda).
  const double lambda = 1 - rates.pOnToOff - rates.pOffToOn;
  const double n = double(emitters) * frames;
  EXPECT_NEAR(onFrames / n, duty, 5 * std::sqrt(duty * (1 - duty) / n * (1 + lambda) / (1 - lambda)));
  // On-times are geometric with mean meanOn and standard deviation sqrt(1 - p) / p.
  ASSERT_GT(completedRuns, 1000);
  const double p = 1 / meanOn;
  EXPECT_NEAR(completedRunFrames / completedRuns, meanOn,
              5 * std::sqrt(1 - p) / p / std::sqrt(completedRuns));
}

TEST(Blinking, AlwaysOnAtFullDutyCycle) {
  BlinkingEmitters blinking(50, 2, 1, 7);
  for (int f = 0; f < 10; ++f) {
    std::vector<uint8_t> on = blinking.NextStates(f);
    for (uint8_t s : on) EXPECT_EQ(s, 1);
    blinking.Commit(std::move(on));
  }
}

// NextStates does not advance: asking twice gives the same states.
TEST(Blinking, NextStatesIsRepeatableUntilCommitted) {
  BlinkingEmitters blinking(300, 3, 0.2, 5);
  blinking.Commit(blinking.NextStates(0));
  const std::vector<uint8_t> first = blinking.NextStates(1);
  EXPECT_EQ(blinking.NextStates(1), first);
}

TEST(Blinking, UnreachableRatesAreRefused) {
  struct Case {
    double meanOn, duty;
    const char* message;
  };
  for (const Case& c : {Case{0.9, 0.1, "meanOnFrames"}, Case{NAN, 0.1, "meanOnFrames"},
                        Case{3, 0, "dutyCycle"}, Case{3, 1.5, "dutyCycle"},
                        Case{3, NAN, "dutyCycle"}, Case{3, 0.76, "out of reach"},
                        Case{1, 0.51, "out of reach"}}) {
    try {
      ComputeBlinkingRates(c.meanOn, c.duty);
      ADD_FAILURE() << "accepted meanOn " << c.meanOn << ", duty " << c.duty;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  EXPECT_NO_THROW(ComputeBlinkingRates(1, 0.5));  // the limit meanOn / (meanOn + 1) itself
}

}  // namespace
}  // namespace pinpoint::simulation
