#pragma once
// Helpers shared by the PSF tests: typical calibrations, and the model helpers of
// ModelTestSupport.h (model images, Poisson samples).

#include "ModelTestSupport.h"

#include "psf/Gauss2DModel.h"
#include "psf/Gauss3DModel.h"

namespace pinpoint::testing {

// Astigmatic calibration of a typical setup: foci of x and y at z = -0.15 and +0.15, depth 0.35,
// no cubic term, 1.3 px in focus.
inline Gauss3D_Calibration TypicalCalibration() {
  Gauss3D_Calibration c;
  c.x = {1.3f, -0.15f, 0.35f, 0.0f};
  c.y = {1.3f, 0.15f, 0.35f, 0.0f};
  return c;
}

}  // namespace pinpoint::testing
