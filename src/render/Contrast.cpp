/*
 * Scales a density to display brightness: ContrastLevel picks the reference value from plane 0,
 * and ApplyContrast divides by it row by row in parallel.
 */
#include "render/Contrast.h"

#include "core/HostDispatch.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace pinpoint::render {

float ContrastLevel(const float* density, size_t n, float percentile) {
  std::vector<float> lit;
  for (size_t i = 0; i < n; ++i)
    if (density[i] > 0) lit.push_back(density[i]);
  if (lit.empty()) return 0;
  // With 5 lit pixels and percentile 50 the rank is ceil(2.5) = 3, so k = 2, the third smallest.
  const double rank = std::ceil(double(percentile) / 100.0 * double(lit.size()));
  const size_t k = std::min(lit.size() - 1, size_t(std::max(rank, 1.0)) - 1);
  // A partial ordering is enough to place element k, and it reorders only the copy.
  std::nth_element(lit.begin(), lit.begin() + std::ptrdiff_t(k), lit.end());
  return lit[k];
}

float ApplyContrast(const RenderSettings& settings, const RenderFrame& frame, const float* density,
                    float* image) {
  const size_t plane = frame.Pixels();
  const float level = ContrastLevel(density, plane, settings.percentile);
  const int channels = frame.imageChannels;
  detail::HostParallelFor(frame.height, [&](int row) {
    for (size_t i = size_t(row) * frame.width; i < size_t(row + 1) * frame.width; ++i) {
      const float d = density[i];
      // A positive d means the level is positive too, so the division is defined.
      const float brightness = d > 0 ? std::min(1.0f, d / level) : 0.0f;
      if (channels == 1) {
        image[i] = brightness;
        continue;
      }
      // Planes 1 and up hold weight times colour; dividing by d gives the mean.
      for (int c = 0; c < channels; ++c)
        image[channels * i + c] =
            d > 0 ? std::clamp(density[(c + 1) * plane + i] / d, 0.0f, 1.0f) * brightness : 0.0f;
    }
  });
  return level;
}

}  // namespace pinpoint::render
