#include "analysis/CorrelationPeak.h"

#include "core/StringUtil.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace pinpoint {

namespace {

// Solves the n x n system m c = b (n <= 6) by Gaussian elimination with partial pivoting; false
// when it is singular.
template <int N>
bool Solve(double (&m)[N][N], double (&b)[N], double (&c)[N]) {
  for (int col = 0; col < N; ++col) {
    int pivot = col;
    for (int r = col + 1; r < N; ++r)
      if (std::abs(m[r][col]) > std::abs(m[pivot][col])) pivot = r;
    if (!(std::abs(m[pivot][col]) > 1e-300)) return false;
    std::swap(m[col], m[pivot]);
    std::swap(b[col], b[pivot]);
    for (int r = col + 1; r < N; ++r) {
      const double f = m[r][col] / m[col][col];
      for (int k = col; k < N; ++k) m[r][k] -= f * m[col][k];
      b[r] -= f * b[col];
    }
  }
  for (int r = N - 1; r >= 0; --r) {
    c[r] = b[r];
    for (int k = r + 1; k < N; ++k) c[r] -= m[r][k] * c[k];
    c[r] /= m[r][r];
  }
  return true;
}

}  // namespace

float2 SubpixelPeak(const float* image, int width, int height, int border) {
  if (border < 2 || width <= 2 * border || height <= 2 * border)
    throw std::invalid_argument(SPrintf("a %d x %d correlation has no pixel %d from its edges",
                                        width, height, border));
  int px = border, py = border;
  float low = image[0];
  for (int i = 0; i < width * height; ++i) low = std::min(low, image[i]);
  for (int y = border; y < height - border; ++y)
    for (int x = border; x < width - border; ++x)
      if (image[y * width + x] > image[py * width + px]) px = x, py = y;

  // ln v = c0 + c1 dx + c2 dy + c3 dx^2 + c4 dx dy + c5 dy^2 around the maximum.
  const double peak = double(image[py * width + px]) - low;
  double m[6][6] = {}, b[6] = {}, c[6];
  for (int dy = -2; dy <= 2; ++dy)
    for (int dx = -2; dx <= 2; ++dx) {
      const double v = (double(image[(py + dy) * width + px + dx]) - low) / (peak > 0 ? peak : 1);
      if (!(v > 1e-6)) continue;
      const double w = v * v, terms[6] = {1, double(dx), double(dy), double(dx * dx),
                                           double(dx * dy), double(dy * dy)};
      for (int r = 0; r < 6; ++r) {
        for (int k = 0; k < 6; ++k) m[r][k] += w * terms[r] * terms[k];
        b[r] += w * terms[r] * std::log(v);
      }
    }
  const float2 atPixel{float(px), float(py)};
  if (!Solve(m, b, c)) return atPixel;
  // The stationary point of the quadratic: [2 c3, c4; c4, 2 c5] d = -[c1, c2]; a maximum when the
  // Hessian is negative definite.
  const double hxx = 2 * c[3], hxy = c[4], hyy = 2 * c[5], det = hxx * hyy - hxy * hxy;
  if (!(hxx < 0 && det > 0)) return atPixel;
  const double ox = (-c[1] * hyy + c[2] * hxy) / det, oy = (-c[2] * hxx + c[1] * hxy) / det;
  if (!(std::abs(ox) <= 1 && std::abs(oy) <= 1)) return atPixel;
  return {float(px + ox), float(py + oy)};
}

}  // namespace pinpoint
