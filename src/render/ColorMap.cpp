/*
 * Turns a scalar into a colour by blending the two neighbouring samples of a fixed table.
 */
#include "render/ColorMap.h"

#include <algorithm>
#include <cmath>

namespace pinpoint::render {
namespace {

// The map at t = 0, 1/8, ..., 1, in 8-bit sRGB.
constexpr int kStops = 9;
constexpr unsigned char kSamples[kStops][3] = {
    {68, 1, 84},    {72, 40, 120},  {62, 73, 137},  {49, 104, 142}, {38, 130, 142},
    {31, 158, 137}, {53, 183, 121}, {110, 206, 88}, {253, 231, 37},
};

}  // namespace

Rgb MapColour(float t) {
  // NaN is tested first because clamp would let it through.
  t = std::isnan(t) ? 0.0f : std::clamp(t, 0.0f, 1.0f);
  const float position = t * (kStops - 1);
  // For t = 0.3 the position is 2.4, so samples 2 and 3 blend with f = 0.4; t = 1 gives i = 7 and
  // f = 1.
  const int i = std::min(int(position), kStops - 2);
  const float f = position - float(i);
  float rgb[3];
  for (int c = 0; c < 3; ++c)
    rgb[c] = ((1 - f) * kSamples[i][c] + f * kSamples[i + 1][c]) / 255.0f;
  return {rgb[0], rgb[1], rgb[2]};
}

}  // namespace pinpoint::render
