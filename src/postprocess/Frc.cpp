/*
 * Turns a localization table into a resolution estimate through one entry point, ComputeFrc. It
 * checks the rows, settles the pixel size and image side, and counts the two halves into planes of
 * one buffer that are transformed in a single batch. RingCorrelation reduces both spectra to one
 * value per ring, MovingMean smooths these, and a scan outward from ring 1 finds the threshold
 * crossing. Whatever prevents a resolution ends in an exception, so a returned curve has its
 * resolution set.
 */
#include "postprocess/Frc.h"

#include "analysis/BatchFFT.h"
#include "core/ArgumentChecks.h"
#include "core/StringUtil.h"
#include "postprocess/TableChecks.h"

#include <algorithm>
#include <cmath>

namespace pinpoint::postprocess {
namespace {

constexpr double kThreshold = 1.0 / 7;

float DefaultPixelSize(const LocalizationRow* rows, int numRows) {
  RequireLateralPrecision(rows, numRows);
  std::vector<float> p(static_cast<size_t>(numRows));
  for (int i = 0; i < numRows; ++i) p[size_t(i)] = std::max(rows[i].crlbX, rows[i].crlbY);
  // Only the middle element has to be in place, so a partial sort is enough. An even count takes
  // the upper middle: 0.1, 0.2, 0.3, 0.4 picks 0.3 and returns 0.15.
  std::nth_element(p.begin(), p.begin() + numRows / 2, p.end());
  return p[size_t(numRows / 2)] / 2;
}

// Ring sums of the two transforms, one bin per integer radius up to side / 2 - 1.
std::vector<float> RingCorrelation(const std::vector<float2>& spectra, int side) {
  const int rings = side / 2;
  std::vector<double> cross(rings, 0.0), power1(rings, 0.0), power2(rings, 0.0);
  const size_t plane = size_t(side) * side;
  for (int v = 0; v < side; ++v) {
    // The upper half of the indices holds the negative frequencies: with side 8, index 5 is -3.
    const int ky = v < side / 2 ? v : v - side;
    for (int u = 0; u < side; ++u) {
      const int kx = u < side / 2 ? u : u - side;
      const int ring = int(std::lround(std::sqrt(double(kx) * kx + double(ky) * ky)));
      // The corners reach past the last ring: with side 8, (3, 3) rounds to ring 4, but only 0 to
      // 3 exist.
      if (ring >= rings) continue;
      const float2 a = spectra[size_t(v) * side + u], b = spectra[plane + size_t(v) * side + u];
      cross[size_t(ring)] += double(a.x) * b.x + double(a.y) * b.y;
      power1[size_t(ring)] += double(a.x) * a.x + double(a.y) * a.y;
      power2[size_t(ring)] += double(b.x) * b.x + double(b.y) * b.y;
    }
  }
  std::vector<float> frc(static_cast<size_t>(rings));
  for (int r = 0; r < rings; ++r) {
    const double norm = std::sqrt(power1[size_t(r)] * power2[size_t(r)]);
    // A ring without power in one half gets 0 instead of a division by zero.
    frc[size_t(r)] = norm > 0 ? float(cross[size_t(r)] / norm) : 0.0f;
  }
  return frc;
}

std::vector<float> MovingMean(const std::vector<float>& values, int halfWidth) {
  std::vector<float> smooth(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    // The window is cut at both ends and divided by its real length, so with halfWidth 2 the first
    // value is the mean of three.
    const size_t first = i >= size_t(halfWidth) ? i - halfWidth : 0;
    const size_t last = std::min(values.size() - 1, i + size_t(halfWidth));
    double sum = 0;
    for (size_t j = first; j <= last; ++j) sum += values[j];
    smooth[i] = float(sum / double(last - first + 1));
  }
  return smooth;
}

}  // namespace

FrcCurve ComputeFrc(const LocalizationRow* rows, int numRows, const FrcRule& rule) {
  RequireNonNegativeFinite(rule.pixelSize, "pixelSize");
  RequireAtLeast(rule.blockFrames, 1, "blockFrames");
  RequireRows(rows, numRows, 2, "FRC");
  RequireFinitePositions(rows, numRows);

  float minX = rows[0].x, maxX = rows[0].x, minY = rows[0].y, maxY = rows[0].y;
  int counts[2] = {0, 0};
  for (int i = 0; i < numRows; ++i) {
    minX = std::min(minX, rows[i].x), maxX = std::max(maxX, rows[i].x);
    minY = std::min(minY, rows[i].y), maxY = std::max(maxY, rows[i].y);
    // With blocks of 100, frames 0 to 99 count as half 0, 100 to 199 as half 1, and 250 as half 0
    // again.
    ++counts[(rows[i].frame / rule.blockFrames) % 2];
  }
  if (counts[0] == 0 || counts[1] == 0)
    throw std::invalid_argument(SPrintf(
        "FRC needs localizations in both halves (frame blocks of %d, even and odd), the table has "
        "%d and %d", rule.blockFrames, counts[0], counts[1]));
  const double extent = std::max(double(maxX) - minX, double(maxY) - minY);
  FrcCurve curve;
  curve.pixelSize = rule.pixelSize > 0 ? rule.pixelSize : DefaultPixelSize(rows, numRows);
  if (rule.pixelSize == 0)
    curve.pixelSize = float(std::max<double>(curve.pixelSize, extent / (kFrcMaxImageSide - 2)));
  const double sideNeeded = std::ceil(extent / curve.pixelSize) + 2;
  // Compared as a double, before the casts to int below, which a huge side would overflow.
  if (sideNeeded > kFrcMaxImageSide)
    throw std::invalid_argument(SPrintf(
        "an FRC image of pixel size %g over the table's extent of %g px would have %g pixels a "
        "side, more than %d", curve.pixelSize, extent, sideNeeded, kFrcMaxImageSide));
  // An even side keeps the split at side / 2 exact: 37 becomes 38. The minimum of 8 leaves at
  // least four rings even when all positions coincide.
  const int side = std::max(8, int(sideNeeded) + int(sideNeeded) % 2);

  std::vector<float2> images(2 * size_t(side) * side, float2{0, 0});
  for (int i = 0; i < numRows; ++i) {
    const int half = (rows[i].frame / rule.blockFrames) % 2;
    const int u = int((rows[i].x - minX) / curve.pixelSize + 0.5);
    const int v = int((rows[i].y - minY) / curve.pixelSize + 0.5);
    // Half 1 starts side * side entries in, the offset at which RingCorrelation reads the second
    // spectrum.
    images[size_t(half) * side * side + size_t(v) * side + u].x += 1;
  }
  std::vector<float2> spectra(images.size());
  BatchFFT2(images.data(), spectra.data(), 2, side, side, true);
  const std::vector<float> raw = RingCorrelation(spectra, side);
  curve.correlation = MovingMean(raw, std::max(2, int(raw.size()) / 128));
  curve.frequency.resize(raw.size());
  for (size_t r = 0; r < raw.size(); ++r) curve.frequency[r] = float(r / (double(side) * curve.pixelSize));

  for (size_t r = 1; r < raw.size(); ++r) {
    if (curve.correlation[r] >= kThreshold) continue;
    // Ring 0 has frequency 0, so ring 1 has no usable lower neighbour to interpolate from.
    if (r == 1)
      throw std::invalid_argument(
          "the FRC is below 1/7 at its lowest frequency: too few localizations for a resolution");
    const double above = curve.correlation[r - 1], below = curve.correlation[r];
    // The previous ring is at or above the threshold and this one below, so the divisor is
    // positive: 0.2 and 0.1 give t of about 0.57.
    const double t = (above - kThreshold) / (above - below);
    const double q = curve.frequency[r - 1] + t * (curve.frequency[r] - curve.frequency[r - 1]);
    curve.resolution = float(1 / q);
    return curve;
  }
  throw std::invalid_argument(SPrintf(
      "the FRC stays above 1/7 up to the image's Nyquist frequency: render at a pixel size below %g",
      curve.pixelSize));
}

}  // namespace pinpoint::postprocess
