#pragma once
// Random numbers for the movie simulator. Every draw comes from a generator seeded by a hash of
// (seed, stream, index...), so a frame's pixels do not depend on how many threads rendered it or on
// which frames were drawn before: the same seed gives the same movie on every run.

#include <cstdint>
#include <limits>

namespace pinpoint::tools {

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

}  // namespace pinpoint::tools
