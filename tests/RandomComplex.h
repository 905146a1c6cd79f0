#pragma once
// Seeded complex test values for the FFT tests: real and imaginary parts uniform in [-1, 1].

#include "core/Vector.h"

#include <random>
#include <vector>

namespace pinpoint::testing {

inline std::vector<float2> RandomComplex(size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float2> values(count);
  for (float2& v : values) v = {value(rng), value(rng)};
  return values;
}

}  // namespace pinpoint::testing
