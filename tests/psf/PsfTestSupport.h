#pragma once
// Helpers shared by the PSF tests: typical calibrations, model images and Poisson samples.

#include "psf/Gauss2DModel.h"
#include "psf/Gauss3DModel.h"

#include <cmath>
#include <random>
#include <vector>

namespace pinpoint::testing {

// Astigmatic calibration of a typical setup: foci of x and y at z = -0.15 and +0.15, depth 0.35,
// no cubic term, 1.3 px in focus.
inline Gauss3D_Calibration TypicalCalibration() {
  Gauss3D_Calibration c;
  c.x = {1.3f, -0.15f, 0.35f, 0.0f};
  c.y = {1.3f, 0.15f, 0.35f, 0.0f};
  return c;
}

template <typename Model>
std::vector<typename Model::Scalar> ExpectedImage(const Model& model,
                                                  const typename Model::Theta& theta) {
  std::vector<typename Model::Scalar> image(size_t(model.roisize) * model.roisize);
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

}  // namespace pinpoint::testing
