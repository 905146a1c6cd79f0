#pragma once
// Poisson spots with known parameters, drawn from a PSF's own expected images.

#include <pinpoint/pinpoint.h>

#include <cstdint>
#include <vector>

namespace pinpoint::bench {

// Realistic single-molecule spots: 2000 photons on 10 photons per pixel, width 1.3 pixels.
constexpr float kIntensity = 2000.0f;
constexpr float kBackground = 10.0f;
constexpr float kSigma = 1.3f;

struct SpotSet {
  int count = 0;
  int thetaSize = 0;
  std::vector<float> theta;  // the true parameter vectors, count x thetaSize
  std::vector<float> rois;   // count x roisize^2 Poisson samples
};

// Spots within a pixel of the ROI centre; for a 5-parameter PSF (x, y, z, I, bg) z is uniform in
// [-0.2, 0.2]. `psf` renders the expected images; the seed fixes the draw.
SpotSet SimulateSpots(PSF* psf, int roisize, int count, uint32_t seed);

// The astigmatic calibration the 3D benchmarks use: widths 1.3 at focus, foci at z = -+0.2.
Gauss3D_Calibration AstigmaticCalibration();

}  // namespace pinpoint::bench
