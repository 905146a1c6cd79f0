#pragma once
// Curves through drift samples: local quadratic smoothing, and per-frame values from samples at
// segment centres by a natural cubic spline or by straight lines.

#include <vector>

namespace pinpoint {

// Values at x[i] of least-squares parabolas through `window` neighbouring samples (the window kept
// inside the series at its ends): noise goes down, curvature stays. Below 4 samples per window the
// values are returned as they are. x ascending.
std::vector<double> SmoothLocalQuadratic(const std::vector<double>& x, const std::vector<double>& v,
                                         int window);

// The natural cubic spline through (knots[i], values[i]) (knots strictly ascending) at 0 ... n - 1,
// continued by straight lines with the end slopes beyond the first and last knot.
std::vector<double> SplineAtFrames(const std::vector<double>& knots,
                                   const std::vector<double>& values, int n);

// Piecewise linear through (knots, values) (ascending), extended linearly beyond both ends.
double InterpolateLinear(const std::vector<double>& knots, const std::vector<double>& values,
                         double at);

}  // namespace pinpoint
