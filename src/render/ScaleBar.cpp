/*
 * Finds the power of ten at or below a fifth of the width, then tries its larger multiples first.
 */
#include "render/ScaleBar.h"

#include "core/ArgumentChecks.h"

#include <cmath>

namespace pinpoint::render {

float ScaleBarLength(float imageWidthNm) {
  RequirePositiveFinite(imageWidthNm, "imageWidthNm");
  const double target = double(imageWidthNm) / 5;
  double power = std::pow(10.0, std::floor(std::log10(target)));
  if (power > target) power /= 10;  // (log10 rounded up at an exact power)
  // 12000 nm gives target 2400 and power 1000: 5000 is too long, 2000 fits.
  for (double step : {5.0, 2.0})
    if (step * power <= target) return float(step * power);
  return float(power);
}

}  // namespace pinpoint::render
