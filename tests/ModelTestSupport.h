#pragma once
// Helpers for the tests of every model of the estimator's contract (the Gaussians, the
// structured-illumination model): expected samples, Poisson draws, and the check of the analytic
// derivatives against finite differences.

#include "estimation/PixelBlocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace pinpoint::testing {

// Samples per spot: one ROI, or one ROI per frame for models of frame series.
template <typename Model>
auto SampleCount(const Model& model, int) -> decltype(model.numFrames, int()) {
  return model.numFrames * model.roisize * model.roisize;
}
template <typename Model>
int SampleCount(const Model& model, long) {
  return model.roisize * model.roisize;
}
template <typename Model>
int SampleCount(const Model& model) {
  return SampleCount(model, 0);
}

template <typename Model>
std::vector<typename Model::Scalar> ExpectedImage(const Model& model,
                                                  const typename Model::Theta& theta) {
  std::vector<typename Model::Scalar> image(size_t(SampleCount(model)));
  ComputeExpectedValue(model, theta, image.data());
  return image;
}

inline std::vector<float> PoissonSample(const std::vector<float>& mu, std::mt19937& rng) {
  std::vector<float> sample(mu.size());
  for (size_t p = 0; p < mu.size(); ++p)
    sample[p] = float(std::poisson_distribution<int>(double(mu[p]))(rng));
  return sample;
}

template <typename V>
std::vector<float> Flatten(const std::vector<V>& vectors) {
  std::vector<float> flat;
  for (const V& v : vectors)
    for (int k = 0; k < V::size; ++k) flat.push_back(v[k]);
  return flat;
}

// Every analytic derivative against a central finite difference, for a model instantiated in
// double precision. The derivative visitor's mu must also be the expected image.
template <typename Model>
void ExpectDerivativesMatchFiniteDifferences(const Model& model,
                                             const typename Model::Theta& theta) {
  constexpr int K = Model::K;
  const int S = SampleCount(model);
  std::vector<double> analytic(size_t(K) * S), mu(S);
  int visited = 0;
  ComputeDerivatives(model, theta, [&](int p, double value, const typename Model::Theta& d) {
    ++visited;
    mu[p] = value;
    for (int k = 0; k < K; ++k) analytic[size_t(k) * S + p] = d[k];
  });
  EXPECT_EQ(visited, S);
  EXPECT_EQ(mu, ExpectedImage(model, theta));
  for (int k = 0; k < K; ++k) {
    const double h = 1e-6 * std::max(1.0, std::abs(theta[k]));
    auto plus = theta, minus = theta;
    plus[k] += h;
    minus[k] -= h;
    const std::vector<double> up = ExpectedImage(model, plus), down = ExpectedImage(model, minus);
    double scale = 0;
    for (int p = 0; p < S; ++p) scale = std::max(scale, std::abs(analytic[size_t(k) * S + p]));
    for (int p = 0; p < S; ++p)
      ASSERT_NEAR(analytic[size_t(k) * S + p], (up[p] - down[p]) / (2 * h), 1e-6 * (1 + scale))
          << "parameter " << k << ", sample " << p;
  }
}

}  // namespace pinpoint::testing
