#pragma once
// The astigmatic 3D model's calibration as a YAML file: the width curve of each axis,
//
//   x: {sigma0: 1.3, gamma: -0.2, d: 0.5, A: 0}
//   y: {sigma0: 1.3, gamma: 0.2, d: 0.5, A: 0}
//
// or the eight numbers as one list in that order (x.sigma0, x.gamma, x.d, x.A, y.sigma0, ...).
// Errors throw std::runtime_error naming the file.

#include <string>

#include "pinpoint/pinpoint.h"

namespace pinpoint::cli {
Gauss3D_Calibration LoadCalibrationFile(const std::string& path);
}  // namespace pinpoint::cli
