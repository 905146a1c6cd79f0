// The simulator's Poisson draws: mean, variance and the probability of zero across the two
// methods (multiplied uniforms below a mean of 10, transformed rejection above), and ln(k!).

#include "simulation/SimRandom.h"

#include <gtest/gtest.h>

#include <cmath>

namespace pinpoint::simulation {
namespace {

TEST(SimRandom, PoissonDrawsHaveTheirMoments) {
  SimRandom random(StreamSeed(17, 1));
  for (double mu : {0.3, 2.0, 9.99, 10.0, 10.5, 37.0, 250.0, 5000.0}) {
    const int n = 200000;
    double sum = 0, sum2 = 0, zeros = 0;
    for (int i = 0; i < n; ++i) {
      const double k = double(SamplePoisson(random, mu));
      sum += k;
      sum2 += k * k;
      zeros += k == 0;
    }
    const double mean = sum / n, var = sum2 / n - mean * mean;
    // Standard errors: sqrt(mu / n) for the mean, about mu sqrt(2 / n) for the variance.
    EXPECT_NEAR(mean, mu, 5 * std::sqrt(mu / n)) << "mu " << mu;
    EXPECT_NEAR(var, mu, 5 * mu * std::sqrt((2 + 1 / mu) / n)) << "mu " << mu;
    const double p0 = std::exp(-mu);
    EXPECT_NEAR(zeros / n, p0, 5 * std::sqrt(p0 * (1 - p0) / n) + 1e-12) << "mu " << mu;
  }
  EXPECT_EQ(SamplePoisson(random, 0), 0);
  EXPECT_EQ(SamplePoisson(random, NAN), 0);
}

TEST(SimRandom, LogFactorial) {
  for (int k : {0, 1, 2, 5, 15, 16, 17, 40, 1000})
    EXPECT_NEAR(LogFactorial(k), std::lgamma(k + 1.0), 1e-9 * (1 + std::lgamma(k + 1.0))) << k;
}

}  // namespace
}  // namespace pinpoint::simulation
