#include "localization/SigmaEstimate.h"

#include "core/HostDispatch.h"
#include "core/StringUtil.h"
#include "detect/HostImage.h"
#include "detect/SpotDetector.h"
#include "estimation/EstimateSpot.h"
#include "estimation/PixelBlocks.h"
#include "psf/Gauss2DSigmaModel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace pinpoint::localization {
namespace {

using Model = Gauss2D_Model_XYIBgSigma<float>;

struct DetectedSpot {
  float score;
  int frame;
  int x0, y0;  // ROI corner in the frame
};

// Pixel coordinates of a detected spot.
struct SpotPixel {
  int index, x, y;
};

// Whether no other spot of the frame lies within kIsolationRoiWidths ROI widths of `spot`. Spots
// come in raster order; spots closer than kSamePlateau are pixels of one plateau, not neighbours.
constexpr float kSamePlateau = 2.0f;

bool IsIsolated(const std::vector<SpotPixel>& spots, size_t i, float radius) {
  const SpotPixel& s = spots[i];
  auto near = [&](const SpotPixel& o) {
    const float dx = float(o.x - s.x), dy = float(o.y - s.y), d2 = dx * dx + dy * dy;
    return d2 >= kSamePlateau * kSamePlateau && d2 < radius * radius;
  };
  for (size_t j = i; j-- > 0 && float(s.y - spots[j].y) < radius;)
    if (near(spots[j])) return false;
  for (size_t j = i + 1; j < spots.size() && float(spots[j].y - s.y) < radius; ++j)
    if (near(spots[j])) return false;
  return true;
}

// Brighter first; equal scores in frame and raster order, so the choice does not depend on the
// order of a partial sort.
bool Brighter(const DetectedSpot& a, const DetectedSpot& b) {
  return std::make_tuple(-a.score, a.frame, a.y0, a.x0) <
         std::make_tuple(-b.score, b.frame, b.y0, b.x0);
}

// The brightest `capacity` spots of the frames seen so far, in at most twice that much memory.
class BrightestSpots {
 public:
  explicit BrightestSpots(int capacity) : capacity_(size_t(capacity)) {}

  void Add(const DetectedSpot& spot) {
    spots_.push_back(spot);
    if (spots_.size() >= 2 * capacity_) Trim();
  }

  std::vector<DetectedSpot> Take() {
    Trim();
    return std::move(spots_);
  }

 private:
  void Trim() {
    if (spots_.size() <= capacity_) return;
    std::nth_element(spots_.begin(), spots_.begin() + long(capacity_), spots_.end(), Brighter);
    spots_.resize(capacity_);
  }

  size_t capacity_;
  std::vector<DetectedSpot> spots_;
};

// The isolated spots of frame f whose ROI lies inside the frame. Spots anywhere count as
// neighbours; only those whose ROI lies inside the frame are fitted, on the frame's own pixels.
std::vector<DetectedSpot> IsolatedSpots(const float* frame, int f, int width, int height,
                                        const SpotDetectorConfig& detector) {
  HostSpotDetector spotDetector(width, height);
  HostImage<float> image(width, height);
  std::memcpy(image.pixels.data(), frame, image.pixels.size() * sizeof(float));
  spotDetector.Detect(image, detector);
  std::vector<SpotPixel> found;
  for (int i = 0; i < spotDetector.Count(); ++i) {
    const int index = spotDetector.Indices()[size_t(i)];
    found.push_back({i, index % width, index / width});
  }
  const int half = detector.roisize / 2;
  const float radius = kIsolationRoiWidths * float(detector.roisize);
  const detection::SpotBorder inside = detection::RoiInsideBorder(detector.roisize);
  std::vector<DetectedSpot> isolated;
  for (size_t i = 0; i < found.size(); ++i) {
    const SpotPixel& p = found[i];
    if (p.x < inside.low || p.y < inside.low || p.x >= width - inside.high ||
        p.y >= height - inside.high || !IsIsolated(found, i, radius))
      continue;
    isolated.push_back({spotDetector.Intensities()[size_t(p.index)], f, p.x - half, p.y - half});
  }
  return isolated;
}

// Detection workspace (a frame's copy, its spot indices and scores) of the frames detected at once.
constexpr size_t kDetectionBytes = size_t(512) << 20;

std::vector<DetectedSpot> DetectBrightestSpots(const float* frames, int numFrames, int width,
                                               int height, const SpotDetectorConfig& detector,
                                               int maxSpots) {
  BrightestSpots brightest(maxSpots);
  const size_t pixels = size_t(width) * size_t(height);
  // Frames in parallel, as many at a time as their workspaces fit in kDetectionBytes; which spots
  // are the brightest does not depend on the order they are added in.
  const int group = int(std::clamp<size_t>(kDetectionBytes / (3 * pixels * sizeof(float)), 1, size_t(numFrames)));
  std::vector<std::vector<DetectedSpot>> perFrame(static_cast<size_t>(group));
  for (int first = 0; first < numFrames; first += group) {
    const int n = std::min(group, numFrames - first);
    detail::HostParallelFor(n, [&](int i) {
      detail::Isolated([&] {
        perFrame[size_t(i)] = IsolatedSpots(frames + size_t(first + i) * pixels, first + i, width, height, detector);
      });
    });
    for (int i = 0; i < n; ++i)
      for (const DetectedSpot& spot : perFrame[size_t(i)]) brightest.Add(spot);
  }
  return brightest.Take();
}

// The width of the light above the background, sqrt(sum w r^2 / (2 sum w)) with w the pixel
// values above the start's background and r the distance from its centroid, within the model's
// width range.
float SecondMomentWidth(const float* roi, int roisize, const detail::SpotStart<float>& start,
                        float maxSigma) {
  double weight = 0, moment = 0;
  for (int r = 0; r < roisize; ++r)
    for (int c = 0; c < roisize; ++c) {
      const double w = double(roi[r * roisize + c]) - start.bg;
      if (!(w > 0)) continue;
      const double dx = c - start.x, dy = r - start.y;
      weight += w;
      moment += w * (dx * dx + dy * dy);
    }
  const float width = float(std::sqrt(moment / (2 * weight)));
  return fmath::Clamp(width, Model::kMinSigma, maxSigma);
}

// Whether the ROI holds light the fitted spot does not explain (a neighbour too dim to be detected,
// or merged with the spot by the detector's maximum filter): its Pearson statistic
// sum (sample - mu)^2 / mu over the n pixels exceeds n by more than kResidualSigmas times its
// standard deviation sqrt(2 n) for a lone spot with Poisson noise.
bool HasUnexplainedSignal(const Model& model, const Model::Theta& theta, const float* roi,
                          int roisize) {
  std::vector<float> mu(size_t(roisize) * size_t(roisize));
  ComputeExpectedValue(model, theta, mu.data());
  double pearson = 0;
  for (size_t p = 0; p < mu.size(); ++p) {
    const double m = std::max(double(mu[p]), 1e-6), d = double(roi[p]) - m;
    pearson += d * d / m;
  }
  const double n = double(mu.size());
  return pearson > n + kResidualSigmas * std::sqrt(2 * n);
}

// The fitted width of each spot from the model's start at the ROI's second-moment width; NaN
// where the fit did not converge or the ROI holds signal the fit does not explain.
std::vector<float> FitWidths(const std::vector<std::vector<float>>& rois, int roisize) {
  std::vector<float> widths(rois.size());
  detail::HostParallelFor(int(rois.size()), [&](int i) {
    const float* roi = rois[size_t(i)].data();
    Model model{Model::kMinSigma, roisize};
    model.initialSigma =
        SecondMomentWidth(roi, roisize, detail::ComputeSpotStart(roi, roisize), model.MaxSigma());
    const SpotEstimate<Model> fit = EstimateSpot<kEstimateOnly>(
        model, roi, nullptr, FitSettings<float>{kSigmaFitMaxIterations, 0.1f});
    const bool lone = fit.status == FitStatus_Converged &&
                      !HasUnexplainedSignal(model, fit.estimate, roi, roisize);
    widths[size_t(i)] = lone ? fit.estimate[4] : std::numeric_limits<float>::quiet_NaN();
  });
  return widths;
}

float Median(std::vector<float> values) {
  const size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + long(mid), values.end());
  const float upper = values[mid];
  if (values.size() % 2) return upper;
  const float lower = *std::max_element(values.begin(), values.begin() + long(mid));
  return 0.5f * (lower + upper);
}

void CheckArguments(const float* frames, int numFrames, int width, int height,
                    const SpotDetectorConfig& detector, int maxSpots) {
  if (!frames) throw std::invalid_argument("frames is null");
  if (numFrames < 1) throw std::invalid_argument(SPrintf("numFrames must be at least 1, not %d", numFrames));
  if (width < 1 || height < 1)
    throw std::invalid_argument(
        SPrintf("frame size must be at least 1 x 1, got %d x %d", width, height));
  if (maxSpots < 1) throw std::invalid_argument(SPrintf("maxSpots must be at least 1, not %d", maxSpots));
  ValidateSpotDetectorConfig(detector);
  if (detector.roisize < kMinSigmaRoisize)
    throw std::invalid_argument(
        SPrintf("roisize must be at least %d to measure sigma, not %d", kMinSigmaRoisize,
                detector.roisize));
}

}  // namespace

SigmaMeasurement MeasureSigma(const float* frames, int numFrames, int width, int height,
                              const SpotDetectorConfig& detector, int maxSpots) {
  CheckArguments(frames, numFrames, width, height, detector, maxSpots);
  const std::vector<DetectedSpot> spots =
      DetectBrightestSpots(frames, numFrames, width, height, detector, maxSpots);
  if (spots.empty())
    throw std::runtime_error(SPrintf(
        "no isolated spots detected in %d frame(s) above minIntensity %g", numFrames,
        double(detector.minIntensity)));

  const int roisize = detector.roisize;
  const size_t pixels = size_t(width) * size_t(height);
  std::vector<std::vector<float>> rois(spots.size(), std::vector<float>(size_t(roisize) * roisize));
  for (size_t i = 0; i < spots.size(); ++i) {
    const float* frame = frames + size_t(spots[i].frame) * pixels;
    for (int r = 0; r < roisize; ++r)
      std::memcpy(rois[i].data() + size_t(r) * roisize,
                  frame + size_t(spots[i].y0 + r) * width + size_t(spots[i].x0),
                  size_t(roisize) * sizeof(float));
  }

  std::vector<float> widths = FitWidths(rois, roisize);
  widths.erase(std::remove_if(widths.begin(), widths.end(), [](float w) { return std::isnan(w); }),
               widths.end());
  if (int(widths.size()) < kMinIsolatedSpots)
    throw std::runtime_error(SPrintf(
        "too few isolated spots to measure sigma: the fits of %d of the %d brightest isolated "
        "spots count (converged, nothing else in the ROI), at least %d are needed; give sigma",
        int(widths.size()), int(spots.size()), kMinIsolatedSpots));
  return {Median(widths), int(spots.size()), int(widths.size())};
}

}  // namespace pinpoint::localization
