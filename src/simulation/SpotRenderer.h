#pragma once
// Draws the expected photon image of one emitter into a frame with the library's own PSF models:
// the pixel-integrated symmetric Gaussian of the 2D fits or the astigmatic Gaussian of the 3D
// fits, so a simulated spot is exactly what the estimator's model expects.

#include <pinpoint/pinpoint.h>

namespace pinpoint::simulation {

struct SimulatedPsf {
  bool astigmatic = false;
  float sigma = 1.3f;               // 2D width, pixels
  Gauss3D_Calibration calibration;  // astigmatic widths as functions of z
};

// The widest PSF drawn, pixels: as wide as the localization defaults accept for a single-molecule
// PSF. A spot is drawn in a patch of 4 widths on each side of its centre pixel, so this bounds the
// patch (161 x 161 pixels) and keeps its size an int.
constexpr float kMaxSpotWidth = 20;

// Side of the patch drawn for an emitter at z: 4 widths on each side of the centre pixel. Throws
// std::invalid_argument for a width that is not positive or exceeds kMaxSpotWidth.
int SpotPatchSize(const SimulatedPsf& psf, float z);

// Adds photons * PSF(x, y, z) to the pixels of `image` (width x height, row-major) within the
// emitter's patch; pixels outside the frame are skipped.
void AddSpot(float* image, int width, int height, const SimulatedPsf& psf, float x, float y,
             float z, float photons);

}  // namespace pinpoint::simulation
