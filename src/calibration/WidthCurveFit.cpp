/*
 * Fits sigma0 * sqrt(1 + dz^2/d^2 + A*dz^3/d^2), with dz = z - gamma, to weighted widths.
 * FitWidthCurve builds normal equations from numerical derivatives of Width, solves them through
 * Solve4 and keeps a step only when Cost falls. Width reports an undefined curve as NaN and Cost
 * turns that into infinity, so a step to such parameters is refused like any other bad one.
 */
#include "calibration/WidthCurveFit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace pinpoint::calibration {
namespace {

using Params = std::array<double, 4>;  // sigma0, gamma, d, A

Gauss3D_AxisCalibration ToAxis(const Params& p) {
  return {float(p[0]), float(p[1]), float(p[2]), float(p[3])};
}

double Width(const Params& p, double z) {
  const double dz = z - p[1], d2 = p[2] * p[2];
  // With sigma0 = 1, gamma = 0, d = 2 and A = 0, z = 2 gives 1 + 4/4 = 2 and a width of 1.414. A
  // non-zero A drives the radicand below zero far enough out on one side of gamma.
  const double radicand = 1 + dz * dz / d2 + p[3] * dz * dz * dz / d2;
  return radicand > 0 ? p[0] * std::sqrt(radicand) : std::numeric_limits<double>::quiet_NaN();
}

// Sum of squared residuals; a curve that is undefined at a point is worse than any defined one.
double Cost(const Params& p, const std::vector<double>& z, const std::vector<double>& s,
            const std::vector<double>& w) {
  // Width uses d only squared, so -d would fit as well as d; this test keeps the positive one. The
  // negated form also rejects NaN.
  if (!(p[0] > 0) || !(p[2] > 0)) return std::numeric_limits<double>::infinity();
  double sum = 0;
  for (size_t i = 0; i < z.size(); ++i) {
    const double r = Width(p, z[i]) - s[i];
    if (!std::isfinite(r)) return std::numeric_limits<double>::infinity();
    sum += w[i] * r * r;
  }
  return sum;
}

// Solves the 4 x 4 system a x = b by Gaussian elimination with partial pivoting; false if singular.
bool Solve4(std::array<std::array<double, 4>, 4> a, std::array<double, 4> b, std::array<double, 4>& x) {
  for (int c = 0; c < 4; ++c) {
    int pivot = c;
    for (int r = c + 1; r < 4; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    if (!(std::fabs(a[pivot][c]) > 1e-300)) return false;
    // a and b are copies, so these swaps leave the caller's jtr intact for its next lambda.
    std::swap(a[c], a[pivot]);
    std::swap(b[c], b[pivot]);
    for (int r = c + 1; r < 4; ++r) {
      const double f = a[r][c] / a[c][c];
      for (int k = c; k < 4; ++k) a[r][k] -= f * a[c][k];
      b[r] -= f * b[c];
    }
  }
  for (int r = 3; r >= 0; --r) {
    double v = b[r];
    for (int k = r + 1; k < 4; ++k) v -= a[r][k] * x[k];
    x[r] = v / a[r][r];
  }
  return true;
}

}  // namespace

double AxisWidthAt(const Gauss3D_AxisCalibration& axis, double z) {
  return Width({axis.sigma0, axis.gamma, axis.d, axis.A}, z);
}

WidthCurveFit FitWidthCurve(const std::vector<double>& z, const std::vector<double>& s,
                            const std::vector<double>& w, double depthStart) {
  if (z.size() < 5 || z.size() != s.size() || w.size() != s.size())
    throw std::runtime_error("too few converged width fits (" + std::to_string(z.size()) +
                             ") for the width curves");
  const size_t narrowest = size_t(std::min_element(s.begin(), s.end()) - s.begin());
  Params p = {s[narrowest], z[narrowest], depthStart, 0};
  double cost = Cost(p, z, s, w), lambda = 1e-3;
  // A start that is not finite, for example from a narrowest width of 0, skips the loop and ends
  // in the throw below.
  for (int iteration = 0; iteration < 200 && std::isfinite(cost); ++iteration) {
    // Jacobian by central differences, steps relative to each parameter's scale.
    const Params h = {1e-6 * std::max(1.0, std::fabs(p[0])), 1e-6 * std::max(0.1, std::fabs(p[2])),
                      1e-6 * std::max(0.1, std::fabs(p[2])), 1e-6};
    std::array<std::array<double, 4>, 4> jtj{};
    std::array<double, 4> jtr{};
    bool defined = true;
    for (size_t i = 0; i < z.size() && defined; ++i) {
      std::array<double, 4> g;
      for (int k = 0; k < 4; ++k) {
        Params a = p, b = p;
        a[k] += h[k];
        b[k] -= h[k];
        g[k] = (Width(a, z[i]) - Width(b, z[i])) / (2 * h[k]);
      }
      // Measured minus model, so the solved step is added to p.
      const double r = s[i] - Width(p, z[i]);
      for (int k = 0; k < 4; ++k) {
        defined = defined && std::isfinite(g[k]);
        jtr[k] += w[i] * g[k] * r;
        for (int l = 0; l < 4; ++l) jtj[k][l] += w[i] * g[k] * g[l];
      }
    }
    if (!defined) break;
    bool improved = false;
    while (lambda < 1e12) {
      auto damped = jtj;
      // Scaling the diagonal, not adding a constant, suits parameters of different magnitude. A
      // larger lambda gives a shorter step.
      for (int k = 0; k < 4; ++k) damped[k][k] *= 1 + lambda;
      std::array<double, 4> step{};
      if (Solve4(damped, jtr, step)) {
        Params trial = p;
        for (int k = 0; k < 4; ++k) trial[k] += step[k];
        const double trialCost = Cost(trial, z, s, w);
        if (trialCost < cost) {
          const double gain = cost - trialCost;
          p = trial;
          cost = trialCost;
          lambda = std::max(lambda / 10, 1e-12);
          // A tiny gain is still accepted but ends the fit: at cost 5, a gain of 5e-12 or less
          // stops it.
          improved = gain > 1e-12 * (cost + 1e-30);
          break;
        }
      }
      lambda *= 10;
    }
    if (!improved) break;
  }
  if (!std::isfinite(cost)) throw std::runtime_error("the width curves could not be fitted to the widths");
  double sq = 0;
  for (size_t i = 0; i < z.size(); ++i) sq += (Width(p, z[i]) - s[i]) * (Width(p, z[i]) - s[i]);
  return {ToAxis(p), std::sqrt(sq / double(z.size()))};
}

}  // namespace pinpoint::calibration
