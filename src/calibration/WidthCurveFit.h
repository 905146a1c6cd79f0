#pragma once
// The astigmatic model's width curve of one axis (pinpoint.h: sigma0, gamma, d, A) fitted to
// measured widths by least squares (Levenberg-Marquardt on the four numbers).

#include <pinpoint/pinpoint.h>

#include <vector>

namespace pinpoint::calibration {

// sigma(z) of the curve; NaN where its radicand is negative.
double AxisWidthAt(const Gauss3D_AxisCalibration& axis, double z);

struct WidthCurveFit {
  Gauss3D_AxisCalibration axis;
  double rms;  // of the widths about the curve
};

// Fits the curve to (z[i], sigma[i]) with weights weight[i] (the inverse variances of the widths:
// far from focus the widths scatter more, and the PSF departs from a Gaussian). Starts at the
// narrowest width's z with sigma0 that width, d = `depthStart` and A = 0. rms is unweighted.
// Throws std::runtime_error with fewer than 5 points.
WidthCurveFit FitWidthCurve(const std::vector<double>& z, const std::vector<double>& sigma,
                            const std::vector<double>& weight, double depthStart);

}  // namespace pinpoint::calibration
