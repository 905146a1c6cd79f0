/*
 * Smooths samples and interpolates between them, one coordinate per call. Smoothing solves a small
 * least-squares system around each sample and returns values at the same abscissae, so its result
 * can go straight into either interpolator. The functions keep no state between calls, and the
 * interpolators rely on the caller for at least one knot, ascending order and one value per knot.
 */
#include "analysis/DriftCurves.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace pinpoint {

namespace {

// Value at x[i] of the least-squares parabola through (x[j], v[j]) for j in [begin, end).
double QuadraticAt(const std::vector<double>& x, const std::vector<double>& v, size_t begin,
                   size_t end, size_t i) {
  // Normal equations in t = x - x[i]; the constant term is the value at x[i].
  double m[3][3] = {}, b[3] = {};
  // Measuring from x[i] also keeps the sums well scaled: in a window 400 frames wide t stays
  // within 400, however large the frame numbers are, and its fourth power enters the matrix.
  for (size_t j = begin; j < end; ++j) {
    const double t = x[j] - x[i], powers[3] = {1, t, t * t};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m[r][c] += powers[r] * powers[c];
      b[r] += powers[r] * v[j];
    }
  }
  // Gaussian elimination with partial pivoting on the 3 x 3 system.
  for (int col = 0; col < 3; ++col) {
    // Taking the largest remaining entry as pivot keeps the factors f at 1 or below in magnitude,
    // which limits rounding error.
    int pivot = col;
    for (int r = col + 1; r < 3; ++r)
      if (std::abs(m[r][col]) > std::abs(m[pivot][col])) pivot = r;
    std::swap(m[col], m[pivot]);
    std::swap(b[col], b[pivot]);
    if (m[col][col] == 0) return v[i];  // degenerate (repeated abscissae): keep the value
    for (int r = col + 1; r < 3; ++r) {
      const double f = m[r][col] / m[col][col];
      for (int c = col; c < 3; ++c) m[r][c] -= f * m[col][c];
      b[r] -= f * b[col];
    }
  }
  double c[3];
  // Back substitution runs upwards because each row needs the coefficients after it; the constant
  // term therefore comes out last.
  for (int r = 2; r >= 0; --r) {
    c[r] = b[r];
    for (int k = r + 1; k < 3; ++k) c[r] -= m[r][k] * c[k];
    c[r] /= m[r][r];
  }
  return c[0];
}

}  // namespace

std::vector<double> SmoothLocalQuadratic(const std::vector<double>& x, const std::vector<double>& v,
                                         int window) {
  // A negative window counts as 0, and a window larger than the series shrinks to it: 5 over 3
  // samples becomes 3, which is too few to smooth.
  const size_t w = std::min(size_t(std::max(window, 0)), v.size());
  if (w < 4) return v;
  std::vector<double> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // With 10 samples and w = 5, sample 1 starts at 0, sample 6 at 4 and sample 9 at 5 instead of
    // 7. The comparison comes before the subtraction because size_t would wrap below zero.
    const size_t begin = std::min(i >= w / 2 ? i - w / 2 : 0, v.size() - w);
    out[i] = QuadraticAt(x, v, begin, begin + w, i);
  }
  return out;
}

std::vector<double> SplineAtFrames(const std::vector<double>& knots,
                                   const std::vector<double>& values, int n) {
  const size_t k = knots.size();
  std::vector<double> out(size_t(std::max(n, 0)));
  if (k == 1) {
    std::fill(out.begin(), out.end(), values[0]);
    return out;
  }
  // Second derivatives at the knots (zero at both ends), by the tridiagonal (Thomas) solve.
  std::vector<double> second(k, 0.0), diagonal(k, 1.0), rhs(k, 0.0), upper(k, 0.0);
  // Each interior knot ties its second derivative to those of its neighbours. Rows are stored
  // already divided by their diagonal, and the zeros in row 0 stand for the zero second derivative
  // at the first knot. Knots 0, 1, 2 with values 0, 1, 0 give diagonal 2/3 and rhs -3.
  for (size_t i = 1; i + 1 < k; ++i) {
    const double h0 = knots[i] - knots[i - 1], h1 = knots[i + 1] - knots[i];
    const double lower = h0 / 6;
    diagonal[i] = (h0 + h1) / 3 - lower * upper[i - 1];
    upper[i] = h1 / 6 / diagonal[i];
    rhs[i] = ((values[i + 1] - values[i]) / h1 - (values[i] - values[i - 1]) / h0 -
              lower * rhs[i - 1]) / diagonal[i];
  }
  // The test decrements i, so the body runs from k - 2 down to 1 and leaves both ends at zero;
  // with two knots it does not run.
  for (size_t i = k - 1; i-- > 1;) second[i] = rhs[i] - upper[i] * second[i + 1];

  auto slopeAt = [&](size_t i, bool atStart) {  // end slopes of the interval [i, i + 1]
    const double h = knots[i + 1] - knots[i], d = (values[i + 1] - values[i]) / h;
    return atStart ? d - h * (2 * second[i] + second[i + 1]) / 6
                   : d + h * (second[i] + 2 * second[i + 1]) / 6;
  };
  const double firstSlope = slopeAt(0, true), lastSlope = slopeAt(k - 2, false);
  for (int f = 0; f < n; ++f) {
    if (f <= knots[0]) {
      out[f] = values[0] + (f - knots[0]) * firstSlope;
    } else if (f >= knots[k - 1]) {
      out[f] = values[k - 1] + (f - knots[k - 1]) * lastSlope;
    } else {
      const size_t hi = size_t(std::upper_bound(knots.begin(), knots.end(), double(f)) - knots.begin());
      const size_t lo = hi - 1;
      const double h = knots[hi] - knots[lo], a = (knots[hi] - f) / h, b = 1 - a;
      // The cubic term vanishes at both knots, so the curve passes through the samples.
      out[f] = a * values[lo] + b * values[hi] +
               ((a * a * a - a) * second[lo] + (b * b * b - b) * second[hi]) * h * h / 6;
    }
  }
  return out;
}

double InterpolateLinear(const std::vector<double>& knots, const std::vector<double>& values,
                         double at) {
  if (knots.size() == 1) return values[0];
  size_t hi = size_t(std::upper_bound(knots.begin(), knots.end(), at) - knots.begin());
  // Clamping picks the first or last interval for positions outside the knots, where f leaves [0,
  // 1] and extends the line. Knots 50 and 150 with values 0 and 1 give f = 1.5, and so 1.5, at
  // 200.
  hi = std::clamp<size_t>(hi, 1, knots.size() - 1);
  const size_t lo = hi - 1;
  const double f = (at - knots[lo]) / (knots[hi] - knots[lo]);
  return values[lo] + f * (values[hi] - values[lo]);
}

}  // namespace pinpoint
