#pragma once
// Helpers of the structured-illumination tests: pattern sets, estimator settings, and an
// independent double-precision evaluation of the expected frames (written from the model's
// definition, not from the library's code) for simulating spots.

#include "ModelTestSupport.h"

#include "silm/SilmModel.h"
#include "simulation/SimTestSupport.h"  // PixelFraction

#include <pinpoint/pinpoint.h>

#include <cmath>
#include <vector>

namespace pinpoint::testing {

constexpr double kPi = 3.14159265358979323846;

inline SILM_ASW_Params SilmParams(int roisize, int numPatterns, float sigma, int maxIterations = 50,
                                  float levMarLambda = 0.1f) {
  SILM_ASW_Params p{};
  p.roisize = roisize;
  p.numPatterns = numPatterns;
  p.sigma = sigma;
  p.maxIterations = maxIterations;
  p.levMarLambda = levMarLambda;
  p.reserved = 0;
  return p;
}

// 2 n patterns: n phases 2 pi j / n of a sinusoid of angular frequency k along x, then the same
// along y; each pattern gets 1 / (2 n) of the excitation, so a cycle excites I on average.
inline std::vector<SILM_Modulation> PhaseStepPatterns(int n, float k, float depth) {
  std::vector<SILM_Modulation> patterns;
  for (int axis = 0; axis < 2; ++axis)
    for (int j = 0; j < n; ++j)
      patterns.push_back({axis == 0 ? k : 0.0f, axis == 1 ? k : 0.0f, depth, float(2 * kPi * j / n),
                          1.0f / float(2 * n)});
  return patterns;
}

// The patterns with relint 1 each: every frame lit with the full excitation, as the simulator and
// many users write them, so a cycle excites I times the number of patterns.
inline std::vector<SILM_Modulation> UnitRelint(std::vector<SILM_Modulation> patterns) {
  for (SILM_Modulation& m : patterns) m.relint = 1.0f;
  return patterns;
}

// The sum over the frames of the excitation (1 + depth sin(phi)) relint at frame point (px, py).
inline double ExcitationSum(const std::vector<SILM_Modulation>& patterns,
                            const std::vector<int>& patternOfFrame, double px, double py) {
  double sum = 0;
  for (int m : patternOfFrame) {
    const SILM_Modulation& p = patterns[size_t(m)];
    sum += (1 + p.depth * std::sin(px * p.kx + py * p.ky - p.phase)) * p.relint;
  }
  return sum;
}

// Expected frames of a spot at (x, y, I, bg): frame f under patterns[patternOfFrame[f]], the ROI
// corner at (rx, ry).
inline std::vector<double> ReferenceFrames(const Vector<double, 4>& theta,
                                           const std::vector<SILM_Modulation>& patterns,
                                           const std::vector<int>& patternOfFrame, int rx, int ry,
                                           int roisize, double sigma) {
  std::vector<double> mu;
  for (int m : patternOfFrame) {
    const SILM_Modulation& p = patterns[size_t(m)];
    const double phi = (rx + theta[0]) * p.kx + (ry + theta[1]) * p.ky - p.phase;
    const double q = (1 + p.depth * std::sin(phi)) * p.relint;
    for (int r = 0; r < roisize; ++r)
      for (int c = 0; c < roisize; ++c)
        mu.push_back(theta[2] * q * PixelFraction(c, theta[0], sigma) *
                         PixelFraction(r, theta[1], sigma) +
                     theta[3] / double(patterns.size()));
  }
  return mu;
}

// Patterns start, start + 1, ... of a cycle of numPatterns, for numFrames frames.
inline std::vector<int> CyclicPatterns(int start, int numPatterns, int numFrames) {
  std::vector<int> order;
  for (int f = 0; f < numFrames; ++f) order.push_back((start + f) % numPatterns);
  return order;
}

}  // namespace pinpoint::testing
