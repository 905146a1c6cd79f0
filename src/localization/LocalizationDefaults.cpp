#include "localization/LocalizationDefaults.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ArgumentChecks.h"
#include "core/HostDispatch.h"
#include "psf/Gauss2DModel.h"
#include "psf/Gauss3DModel.h"
#include "localization/SigmaEstimate.h"

namespace pinpoint::localization {
namespace {

int OddAtLeast(float size, int minimum) {
  int n = std::max(minimum, int(std::lround(size)));
  return n % 2 ? n : n + 1;
}

// Differences beyond this many median absolute differences (about 4 standard deviations of normal
// noise) count as signal, not noise, when the noise is measured.
constexpr float kClipMads = 6.0f;

template <typename Pixel>
void ToPhotons(const Pixel* pixels, size_t numFrames, size_t frameSize, const float* offset,
               const float* gain, bool perPixel, float* photons) {
  for (size_t f = 0; f < numFrames; ++f)
    for (size_t i = 0; i < frameSize; ++i) {
      const size_t k = f * frameSize + i, m = perPixel ? i : 0;
      photons[k] = (float(pixels[k]) - offset[m]) / gain[m];
    }
}

}  // namespace

// At least 7: the fits hold positions to [2, roisize - 1], and a spot centred in a smaller ROI would
// sit on the lower bound.
int DefaultRoisize(float sigma) { return std::max(7, 2 * int(std::lround(2.5f * sigma)) + 1); }

SpotDetectorConfig DefaultDetectorConfig(float sigma, int roisize) {
  RequirePositiveFinite(sigma, "sigma");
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

namespace {

// The threshold for a frame whose per-pixel noise is `noise` photons.
float ThresholdForNoise(float noise, float gain, const SpotDetectorConfig& config) {
  const float n1 = float(config.uniformFilter1Size), n2 = float(config.uniformFilter2Size);
  if (!(n1 >= 1) || !(n2 > n1)) throw std::invalid_argument("the second box filter must be wider than the first");
  // Even a noiseless frame gets a threshold above the smallest count step.
  const float floor = 0.5f / (n1 * n1) / gain;
  return std::max(floor, kThresholdSigmas * noise * std::sqrt(1 / (n1 * n1) - 1 / (n2 * n2)));
}

}  // namespace

float SuggestThreshold(const float* frame, int width, int height, float gain,
                       const SpotDetectorConfig& config) {
  RequirePositiveFinite(gain, "gain");
  ThresholdForNoise(0, gain, config);  // the filter sizes are checked before the frame is read
  return ThresholdForNoise(EstimatePixelNoise(frame, width, height) / gain, gain, config);
}

std::vector<float> FrameNoises(const float* frames, int numFrames, int width, int height) {
  const int n = std::clamp(numFrames, 0, kThresholdFrames);
  const size_t pixels = size_t(width) * size_t(height);
  std::vector<float> noise(static_cast<size_t>(n));
  // Frames in parallel, each holding its pixel differences while it runs (Isolated: no more
  // frames at once than threads).
  detail::HostParallelFor(n, [&](int f) {
    detail::Isolated([&] { noise[size_t(f)] = EstimatePixelNoise(frames + size_t(f) * pixels, width, height); });
  });
  return noise;
}

ThresholdSuggestion SuggestThresholdFromNoises(const std::vector<float>& noise, const SpotDetectorConfig& config) {
  const float noisiest = noise.empty() ? 0.0f : *std::max_element(noise.begin(), noise.end());
  std::vector<float> suggested;
  for (float frameNoise : noise)
    if (noisiest > 0 && frameNoise > kDarkNoiseFraction * noisiest)
      suggested.push_back(ThresholdForNoise(frameNoise, 1.0f, config));
  if (suggested.empty()) return {ThresholdForNoise(noise.empty() ? 0.0f : noise[0], 1.0f, config), 0};
  const size_t mid = suggested.size() / 2;
  std::nth_element(suggested.begin(), suggested.begin() + long(mid), suggested.end());
  float median = suggested[mid];
  if (suggested.size() % 2 == 0)
    median = 0.5f * (median + *std::max_element(suggested.begin(), suggested.begin() + long(mid)));
  return {median, int(suggested.size())};
}

ThresholdSuggestion SuggestThresholdFromFrames(const float* frames, int numFrames, int width,
                                               int height, const SpotDetectorConfig& config) {
  return SuggestThresholdFromNoises(FrameNoises(frames, numFrames, width, height), config);
}

void FramesToPhotons(const void* pixels, int pixelType, int numFrames, int width, int height,
                     const float* offset, const float* gain, bool perPixel, float* photons) {
  RequireNotNull(pixels, "pixels");
  RequireNotNull(offset, "offset");
  RequireNotNull(gain, "gain");
  RequireNotNull(photons, "photons");
  RequireNotNegative(numFrames, "numFrames");
  if (width < 1 || height < 1) throw std::invalid_argument("the frames must be at least 1 x 1 pixels");
  const size_t frameSize = size_t(width) * size_t(height);
  const size_t maps = perPixel ? frameSize : 1;
  for (size_t i = 0; i < maps; ++i) {
    RequireFinite(offset[i], "offset");
    RequirePositiveFinite(gain[i], "gain");
  }
  const size_t frames = size_t(numFrames);
  switch (pixelType) {
    case FramePixel_U8: return ToPhotons(static_cast<const uint8_t*>(pixels), frames, frameSize, offset, gain, perPixel, photons);
    case FramePixel_U16: return ToPhotons(static_cast<const uint16_t*>(pixels), frames, frameSize, offset, gain, perPixel, photons);
    case FramePixel_F32: return ToPhotons(static_cast<const float*>(pixels), frames, frameSize, offset, gain, perPixel, photons);
  }
  throw std::invalid_argument("pixelType must be FramePixel_U8, FramePixel_U16 or FramePixel_F32, not " +
                              std::to_string(pixelType));
}

LocalizationSettings ResolveSettings(const float* photons, int numFrames, int width, int height,
                                     float sigma, int roisize, float threshold,
                                     const SpotDetectorConfig* detector, int* thresholdFrames) {
  RequireNotNull(photons, "photons");
  RequireAtLeast(numFrames, 1, "numFrames");
  if (width < 2 || height < 1) throw std::invalid_argument("the frames must be at least 2 x 1 pixels");
  if (std::isnan(threshold)) throw std::invalid_argument("threshold must not be NaN");
  if (sigma != 0 && (!(sigma > 0) || !std::isfinite(sigma)))
    throw std::invalid_argument("sigma must be positive and finite (0: measured from the frames)");
  if (detector && roisize != 0 && roisize != detector->roisize)
    throw std::invalid_argument("roisize " + std::to_string(roisize) + " disagrees with the detector's roisize " +
                                std::to_string(detector->roisize));
  LocalizationSettings s{};
  s.sigma = sigma;
  s.sigmaSource = SigmaSource_Given;
  // The frames' noise, measured once for the two thresholds that may need it.
  std::vector<float> noises;
  auto noise = [&]() -> const std::vector<float>& {
    if (noises.empty()) noises = FrameNoises(photons, numFrames, width, height);
    return noises;
  };
  if (sigma == 0) {
    s.sigmaFrames = std::min(numFrames, kSigmaFrames);
    SpotDetectorConfig guess = DefaultDetectorConfig(kSigmaGuess, 0);
    guess.minIntensity = SuggestThresholdFromNoises(noise(), guess).threshold;
    const SigmaMeasurement m = MeasureSigma(photons, s.sigmaFrames, width, height, guess, kSigmaSpots);
    s.sigma = m.sigma;
    s.sigmaSource = SigmaSource_Measured;
    s.sigmaFits = m.fitsUsed;
  }
  s.detector = detector ? *detector : DefaultDetectorConfig(s.sigma, roisize);
  const ThresholdSuggestion suggestion =
      threshold >= 0 ? ThresholdSuggestion{threshold, 0}
                     : SuggestThresholdFromNoises(noise(), s.detector);
  s.detector.minIntensity = suggestion.threshold;
  if (thresholdFrames) *thresholdFrames = suggestion.frames;
  return s;
}

}  // namespace pinpoint::localization
