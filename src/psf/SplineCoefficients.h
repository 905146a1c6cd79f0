#pragma once
// Tricubic coefficients of a sample stack (Spline_ComputeCoefficients in spline.h) and the checks
// of a spline calibration, shared by the PSF factory, the localizer and the calibration.

#include <pinpoint/spline.h>

#include <vector>

namespace pinpoint {

// samplesX x samplesY x samplesZ values (x fastest) -> (samplesX - 1) (samplesY - 1) (samplesZ - 1)
// voxels of 64 coefficients, layout of spline.h. Throws std::invalid_argument for sizes spline.h
// refuses or a sample that is not finite.
std::vector<float> ComputeSplineCoefficients(const float* stack, int samplesX, int samplesY,
                                             int samplesZ);

// Throws std::invalid_argument naming what is wrong: a null pointer, voxel counts below 1 (nx and
// ny even), a zStep that is not positive and finite, a zStart that is not finite, a coefficient that
// is not finite (named by voxel).
void CheckSplineCalibration(const SplineCalibration& calibration);

}  // namespace pinpoint
