#include "tools/LocalizationDefaults.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "psf/Gauss2DModel.h"
#include "psf/Gauss3DModel.h"

namespace pinpoint::tools {
namespace {

int OddAtLeast(float size, int minimum) {
  int n = std::max(minimum, int(std::lround(size)));
  return n % 2 ? n : n + 1;
}

// Differences beyond this many median absolute differences (about 4 standard deviations of normal
// noise) count as signal, not noise, when the noise is measured.
constexpr float kClipMads = 6.0f;

}  // namespace

// At least 7: the fits hold positions to [2, roisize - 1], and a spot centred in a smaller ROI would
// sit on the lower bound.
int DefaultRoisize(float sigma) { return std::max(7, 2 * int(std::lround(2.5f * sigma)) + 1); }

SpotDetectorConfig DefaultDetectorConfig(float sigma, int roisize) {
  if (!(sigma > 0) || !std::isfinite(sigma)) throw std::invalid_argument("sigma must be positive and finite");
  if (sigma > 20) throw std::invalid_argument("sigma of more than 20 pixels is not a single-molecule PSF");
  if (roisize < 0) throw std::invalid_argument("roisize must be positive (0 for the default)");
  SpotDetectorConfig c{};
  c.uniformFilter1Size = OddAtLeast(2 * sigma, 3);
  c.uniformFilter2Size = std::max(OddAtLeast(7 * sigma, 3), c.uniformFilter1Size + 2);
  c.maxFilterSize = OddAtLeast(4 * sigma, 3);
  c.roisize = roisize ? roisize : DefaultRoisize(sigma);
  c.minIntensity = 0;
  c.maxIntensity = std::numeric_limits<float>::infinity();
  return c;
}

float EstimatePixelNoise(const float* frame, int width, int height) {
  std::vector<float> diffs;
  diffs.reserve(size_t(width - 1 > 0 ? width - 1 : 0) * size_t(height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x + 1 < width; ++x) {
      float d = frame[size_t(y) * width + x + 1] - frame[size_t(y) * width + x];
      if (std::isfinite(d)) diffs.push_back(std::fabs(d));
    }
  if (diffs.empty()) return 0;
  auto mid = diffs.begin() + long(diffs.size() / 2);
  std::nth_element(diffs.begin(), mid, diffs.end());
  const float mad = *mid;
  // The root-mean-square difference, leaving out the differences far beyond what the median says
  // the noise is (spots, hot pixels): unlike the median itself it sees noise that differs from
  // pixel to pixel, as an sCMOS camera's read noise does. Integer counts at very low noise make the
  // median difference 0; then the quieter half of the differences measures the noise.
  const float clip = mad > 0 ? kClipMads * mad : *std::max_element(diffs.begin(), mid + 1);
  double sum = 0;
  size_t count = 0;
  for (float d : diffs)
    if (d <= clip) sum += double(d) * d, ++count;
  return float(std::sqrt(sum / double(count) / 2.0));
}

float SuggestThreshold(const float* frame, int width, int height, float gain,
                       const SpotDetectorConfig& config) {
  if (!(gain > 0) || !std::isfinite(gain)) throw std::invalid_argument("gain must be positive and finite");
  const float n1 = float(config.uniformFilter1Size), n2 = float(config.uniformFilter2Size);
  if (!(n1 >= 1) || !(n2 > n1)) throw std::invalid_argument("the second box filter must be wider than the first");
  const float noise = EstimatePixelNoise(frame, width, height) / gain;
  // Even a noiseless frame gets a threshold above the smallest count step.
  const float floor = 0.5f / (n1 * n1) / gain;
  return std::max(floor, kThresholdSigmas * noise * std::sqrt(1 / (n1 * n1) - 1 / (n2 * n2)));
}

template <typename Record>
FitStatus ClassifyRecord(const Record& record, int roisize, int maxIterations) {
  constexpr int K = int(sizeof(record.estimate) / sizeof(float));
  for (int i = 0; i < K; ++i)
    if (!std::isfinite(record.estimate[i])) return FitStatus_NonFinite;
  Vector<float, K> theta;
  for (int i = 0; i < K; ++i) theta[i] = record.estimate[i];
  bool atLimit;
  if constexpr (K == 4) atLimit = Gauss2D_Model_XYIBg<float>{1.0f, roisize}.AtCoordinateLimit(theta);
  else atLimit = Gauss2D_Model_XYZIBg<float>{roisize, {}}.AtCoordinateLimit(theta);
  if (atLimit) return FitStatus_AtLimit;
  if (record.iterations >= maxIterations) return FitStatus_IterationLimit;
  return FitStatus_Converged;
}

template FitStatus ClassifyRecord(const EstimationResult4&, int, int);
template FitStatus ClassifyRecord(const EstimationResult5&, int, int);

}  // namespace pinpoint::tools
