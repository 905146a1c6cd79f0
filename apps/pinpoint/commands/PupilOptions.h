#pragma once
// Options of the pupil-function PSF (pupil.h) for the simulating commands: --na, --wavelength,
// --n-immersion, the Zernike terms in nm RMS, the patch size and the oversampling.

#include <CLI/CLI.hpp>

#include "pinpoint/pinpoint.h"

namespace pinpoint::cli {

struct PupilOptions {
  float na = 1.3f, wavelength = 680, refractiveIndex = 1.33f;
  float defocus = 0, astigmatism = 70, obliqueAstigmatism = 0, comaX = 0, comaY = 0, spherical = 0;
  int roi = 21, oversample = 4;
};

void AddPupilOptions(CLI::App& cmd, PupilOptions& pupil);
// The pupil parameters at the camera's pixel size (the grid chosen by the simulator).
PupilPSFParams PupilParams(const PupilOptions& pupil, float pixelSizeNm);

}  // namespace pinpoint::cli
