// Spot detection on the device and on the host.

#include "detect/SpotDetector.h"

#include "core/DeviceError.h"
#include "core/Dispatch.h"
#include "core/StringUtil.h"
#include "core/device/Partition.h"
#include "detect/AllocateImage.h"
#include "detect/ImageOperations.h"

#include <stdexcept>

namespace pinpoint {
namespace {

// Per pixel: its own index y * width + x if it is a spot, else -1. With r = roisize and h = r / 2
// the border rule keeps the ROI with corner (x - h, y - h) inside columns 1 ... W - 3 and rows
// 1 ... H - 3.
struct SpotCandidatePixel {
  PitchedImage<float> difference, maximum;
  int* candidates;
  int roisize;
  float minIntensity, maxIntensity;

  PINPOINT_HD void operator()(int x, int y) const {
    const int width = difference.width, height = difference.height;
    const int h = roisize / 2, rest = roisize - h;
    const float d = difference(x, y), m = maximum(x, y);
    // Bitwise & evaluates every test: no branches, so the host's row loop vectorises.
    const bool spot = (d == m) & (x > h) & (y > h) & (x + rest < width - 1) &
                      (y + rest < height - 1) & (m > minIntensity) & (m < maxIntensity);
    candidates[y * width + x] = spot ? y * width + x : -1;
  }
};

// The difference value of each listed spot, read from the maximum image (equal at a spot).
struct GatherIntensity {
  const int* indices;
  PitchedImage<float> maximum;
  float* intensities;
  PINPOINT_HD void operator()(int i) const {
    const int k = indices[i];
    if (k >= 0) intensities[i] = maximum(k % maximum.width, k / maximum.width);
  }
};

// Steps 1 to 4 of a detection, on either form of images: first box filter minus the second into
// `difference`, its maximum filter into `maximum`.
template <typename Image, typename... Stream>
void FilterFrame(const Image& frame, Image& scratch, Image& difference, Image& smoothed,
                 Image& maximum, const SpotDetectorConfig& config, Stream... stream) {
  UniformFilter2D(frame, scratch, difference, config.uniformFilter1Size, stream...);
  UniformFilter2D(frame, scratch, smoothed, config.uniformFilter2Size, stream...);
  ApplyBinaryOperator2D(difference, smoothed, difference, Minus{}, stream...);
  ComparisonFilter2D(difference, scratch, maximum, config.maxFilterSize, Maximum{}, stream...);
}

template <typename Image>
SpotCandidatePixel CandidateBody(const Image& difference, const Image& maximum, int* candidates,
                                 const SpotDetectorConfig& config) {
  return {difference.View(), maximum.View(), candidates, config.roisize, config.minIntensity,
          config.maxIntensity};
}

void RequireFrameSize(const char* who, int width, int height, int frameWidth, int frameHeight) {
  if (frameWidth != width || frameHeight != height)
    throw std::invalid_argument(SPrintf("%s: a %d x %d frame for a detector of %d x %d", who,
                                        frameWidth, frameHeight, width, height));
}

void CheckCopy(device::Error error) {
  if (error == device::kSuccess) return;
  device::GetLastError();
  throw DeviceError(SPrintf("spot detector: copy of the spot list failed: %s",
                            device::ErrorString(error)));
}

int CheckedWidth(int width, int height) {
  if (width < 1 || height < 1)
    throw std::invalid_argument(
        SPrintf("spot detector: frame size must be at least 1 x 1, got %d x %d", width, height));
  return width;
}

}  // namespace

void ValidateSpotDetectorConfig(const SpotDetectorConfig& c) {
  if (c.uniformFilter1Size < 1 || c.uniformFilter2Size < 1 || c.maxFilterSize < 1)
    throw std::invalid_argument(
        SPrintf("spot detector: window sizes must be at least 1, got %d, %d and %d",
                c.uniformFilter1Size, c.uniformFilter2Size, c.maxFilterSize));
  if (c.roisize < 1)
    throw std::invalid_argument(
        SPrintf("spot detector: roisize must be at least 1, got %d", c.roisize));
}

SpotDetector::SpotDetector(int width, int height)
    : width_(CheckedWidth(width, height)), height_(height) {
  const size_t n = size_t(width) * size_t(height);
  for (DeviceImage<float>* image : {&scratch_, &difference_, &smoothed_, &maximum_})
    AllocateImage(*image, width, height, "spot detector");
  candidates_.Init(n);
  indices_.Init(n);
  intensities_.Init(n);
  selectedCount_.Init(1);
  size_t scratchBytes = 0;
  if (device::Error error = device::PartitionIf(nullptr, scratchBytes, candidates_.ptr(),
                                                indices_.ptr(), selectedCount_.ptr(), int(n),
                                                device::NonNegative{}, device::kDefaultStream))
    throw DeviceError(SPrintf("spot detector: partition sizing failed: %s",
                              device::ErrorString(error)));
  partitionScratch_.Init(scratchBytes);
  hostIntensities_.Init(int(n));
  hostCount_.Init(1);
  if (!hostIntensities_.data || !hostCount_.data)
    throw DeviceError("spot detector: page-locked allocation failed");
  hostCount_[0] = 0;
}

void SpotDetector::Detect(const DeviceImage<float>& frame, device::Stream stream,
                          const SpotDetectorConfig& config) {
  ValidateSpotDetectorConfig(config);
  RequireFrameSize("SpotDetector", width_, height_, frame.width, frame.height);
  const int n = width_ * height_;
  hostCount_[0] = 0;

  FilterFrame(frame, scratch_, difference_, smoothed_, maximum_, config, stream);
  CUDA_LambdaKernel2D(width_, height_, CandidateBody(difference_, maximum_, candidates_.ptr(), config),
                      0, stream);
  CheckCUDAError(device::GetLastError());

  size_t scratchBytes = partitionScratch_.size();
  if (device::Error error = device::PartitionIf(partitionScratch_.ptr(), scratchBytes,
                                                candidates_.ptr(), indices_.ptr(),
                                                selectedCount_.ptr(), n, device::NonNegative{},
                                                stream)) {
    device::GetLastError();
    throw DeviceError(SPrintf("spot detector: partition failed: %s", device::ErrorString(error)));
  }

  CUDA_LambdaKernel(n, GatherIntensity{indices_.ptr(), maximum_.View(), intensities_.ptr()}, 0,
                    stream);
  CheckCUDAError(device::GetLastError());
  CheckCopy(device::MemcpyAsync(hostIntensities_.data, intensities_.ptr(), size_t(n) * sizeof(float),
                                device::CopyKind::DeviceToHost, stream));
  CheckCopy(device::MemcpyAsync(hostCount_.data, selectedCount_.ptr(), sizeof(int),
                                device::CopyKind::DeviceToHost, stream));
}

HostSpotDetector::HostSpotDetector(int width, int height)
    : width_(CheckedWidth(width, height)),
      height_(height),
      scratch_(width, height),
      difference_(width, height),
      smoothed_(width, height),
      maximum_(width, height),
      candidates_(size_t(width) * size_t(height)),
      indices_(candidates_.size()),
      intensities_(candidates_.size()) {}

void HostSpotDetector::Detect(const HostImage<float>& frame, const SpotDetectorConfig& config) {
  ValidateSpotDetectorConfig(config);
  RequireFrameSize("HostSpotDetector", width_, height_, frame.width, frame.height);
  FilterFrame(frame, scratch_, difference_, smoothed_, maximum_, config);
  image_ops::OnHost{}.Pixels(width_, height_,
                             CandidateBody(difference_, maximum_, candidates_.data(), config));
  count_ = 0;
  for (int candidate : candidates_)
    if (candidate >= 0) indices_[size_t(count_++)] = candidate;
  const GatherIntensity gather{indices_.data(), maximum_.View(), intensities_.data()};
  for (int i = 0; i < count_; ++i) gather(i);
}

}  // namespace pinpoint
