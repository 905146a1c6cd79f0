#pragma once
// Random numbers for the movie simulator. Every draw comes from a generator seeded by a hash of
// (seed, stream, index...), so a frame's pixels do not depend on how many threads rendered it or on
// which frames were drawn before: the same seed gives the same movie on every run.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace pinpoint::simulation {

// SplitMix64 step: a bijective mixer, used to derive seeds and to fill the generator's state.
inline uint64_t SplitMix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The seed of one independent stream of draws.
inline uint64_t StreamSeed(uint64_t seed, uint64_t stream, uint64_t index = 0, uint64_t sub = 0) {
  uint64_t s = seed;
  uint64_t h = SplitMix64(s) ^ stream;
  h = SplitMix64(h) ^ index;
  h = SplitMix64(h) ^ sub;
  return SplitMix64(h);
}

// xoshiro256**: small state, fast, good statistics; a UniformRandomBitGenerator for the standard
// distributions.
class SimRandom {
 public:
  using result_type = uint64_t;

  explicit SimRandom(uint64_t seed) {
    for (uint64_t& word : s_) word = SplitMix64(seed);
  }

  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }

  result_type operator()() {
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }

  // Uniform in [0, 1) with 53 random bits.
  double Uniform() { return double((*this)() >> 11) * 0x1.0p-53; }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

// ln(k!): exact sums below 16, Stirling's series (error below 1e-10) above.
// The sums below 16 are tabled once (the same sums in the same order): the Poisson draws ask for
// them for most rejection tests at camera-background means.
inline double LogFactorial(double k) {
  if (k < 16) {
    static const std::array<double, 16> table = [] {
      std::array<double, 16> sums{};
      for (int n = 0; n < 16; ++n) {
        double sum = 0;
        for (int i = 2; i <= n; ++i) sum += std::log(double(i));
        sums[size_t(n)] = sum;
      }
      return sums;
    }();
    return table[size_t(std::max(0, int(k)))];
  }
  const double n = k + 1, n2 = n * n;
  return (n - 0.5) * std::log(n) - n + 0.91893853320467274178 + 1 / (12 * n) - 1 / (360 * n * n2) +
         1 / (1260 * n2 * n2 * n);
}

// Poisson draws of mean mu >= 0. The standard library's poisson_distribution calls lgamma, which
// writes the process-wide signgam: a data race when rows are drawn on several threads. Small means
// multiply uniforms (Knuth), large ones use Hoermann's transformed rejection (PTRS). The constants
// of a mean are kept for the next draw: a camera row draws mostly from the same background mean, and
// computing them again (a logarithm, a root, an exponential) would cost more than the draw.
class PoissonDraws {
 public:
  int64_t operator()(SimRandom& random, double mu) {
    if (!(mu > 0)) return 0;
    if (mu != mu_) Prepare(mu);
    if (mu < 10) {
      int64_t k = 0;
      double product = random.Uniform();
      while (product > limit_) {
        ++k;
        product *= random.Uniform();
      }
      return k;
    }
    for (;;) {
      const double u = random.Uniform() - 0.5, v = random.Uniform();
      const double us = 0.5 - std::fabs(u);
      const double k = std::floor((2 * a_ / us + b_) * u + mu + 0.43);
      if (us >= 0.07 && v <= vr_) return int64_t(k);
      if (k < 0 || (us < 0.013 && v > us)) continue;
      if (std::log(v) + logInvAlpha_ - std::log(a_ / (us * us) + b_) <= -mu + k * logMu_ - LogFactorial(k))
        return int64_t(k);
    }
  }

 private:
  void Prepare(double mu) {
    mu_ = mu;
    if (mu < 10) {
      limit_ = std::exp(-mu);
      return;
    }
    logMu_ = std::log(mu), b_ = 0.931 + 2.53 * std::sqrt(mu), a_ = -0.059 + 0.02483 * b_;
    logInvAlpha_ = std::log(1.1239 + 1.1328 / (b_ - 3.4)), vr_ = 0.9277 - 3.6224 / (b_ - 2);
  }

  double mu_ = -1;
  double limit_ = 0, logMu_ = 0, b_ = 0, a_ = 0, logInvAlpha_ = 0, vr_ = 0;
};

// One Poisson draw of mean mu >= 0 (see PoissonDraws).
inline int64_t SamplePoisson(SimRandom& random, double mu) { return PoissonDraws()(random, mu); }

}  // namespace pinpoint::simulation
