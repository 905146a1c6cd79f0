/*
 * Draws spots with known true parameters: random parameter vectors are rendered by the PSF's own
 * model, and each expected pixel value then becomes the mean of a Poisson sample.
 */
#include "SimulatedSpots.h"

#include <random>
#include <stdexcept>
#include <string>

namespace pinpoint::bench {

SpotSet SimulateSpots(PSF* psf, int roisize, int count, uint32_t seed) {
  SpotSet set;
  set.count = count;
  set.thetaSize = PSF_ThetaSize(psf);
  const int K = set.thetaSize, S = roisize * roisize;
  if (K != 4 && K != 5) throw std::invalid_argument("SimulateSpots: 4 or 5 parameters expected");

  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> offset(-1.0f, 1.0f), depth(-0.2f, 0.2f);
  // Pixel centres have integer coordinates: roisize 9 gives centre 4, so x and y fall between 3
  // and 5.
  const float centre = 0.5f * float(roisize - 1);
  set.theta.resize(size_t(count) * K);
  for (int s = 0; s < count; ++s) {
    float* t = &set.theta[size_t(s) * K];
    int k = 0;
    t[k++] = centre + offset(rng);
    t[k++] = centre + offset(rng);
    // Depth takes slot 2 only for five parameters, moving intensity and background to slots 3 and
    // 4.
    if (K == 5) t[k++] = depth(rng);
    t[k++] = kIntensity;
    t[k++] = kBackground;
  }

  std::vector<float> expected(size_t(count) * S);
  std::vector<int> roipos(size_t(count) * 2, 0);
  // Clears any earlier error, which the check after the call would otherwise report as this call's
  // failure.
  ClearLastError();
  PSF_ComputeExpectedValue(psf, count, set.theta.data(), nullptr, roipos.data(), expected.data());
  if (*GetLastErrorMessage())
    throw std::runtime_error(std::string("PSF_ComputeExpectedValue: ") + GetLastErrorMessage());

  set.rois.resize(expected.size());
  // The noise continues the generator that drew the parameters, so changing count also changes the
  // noise of the first spots.
  for (size_t p = 0; p < expected.size(); ++p)
    set.rois[p] = float(std::poisson_distribution<int>(double(expected[p]))(rng));
  return set;
}

Gauss3D_Calibration AstigmaticCalibration() {
  return Gauss3D_Calibration{{kSigma, -0.2f, 0.5f, 0.0f}, {kSigma, 0.2f, 0.5f, 0.0f}};
}

}  // namespace pinpoint::bench
