// The per-pixel form of the spot detection (see PerPixelDetection.h).

#include "detect/PerPixelDetection.h"

#include "core/DeviceError.h"
#include "core/Dispatch.h"
#include "core/StringUtil.h"
#include "core/device/Partition.h"
#include "detect/AllocateImage.h"
#include "detect/ImageOperations.h"
#include "detect/SpotDetectorSteps.h"

namespace pinpoint::detection {

PerPixelDetection::PerPixelDetection(int width, int height) : width_(width), height_(height) {
  const size_t n = size_t(width) * size_t(height);
  for (DeviceImage<float>* image : {&scratch_, &difference_, &smoothed_, &maximum_})
    AllocateImage(*image, width, height, "spot detector");
  candidates_.Init(n);
  size_t scratchBytes = 0;
  if (device::Error error = device::PartitionIf(nullptr, scratchBytes, candidates_.ptr(), nullptr,
                                                nullptr, int(n), device::NonNegative{},
                                                device::kDefaultStream))
    throw DeviceError(SPrintf("spot detector: partition sizing failed: %s",
                              device::ErrorString(error)));
  partitionScratch_.Init(scratchBytes);
}

void PerPixelDetection::Queue(const DeviceImage<float>& frame, const SpotDetectorConfig& config,
                              SpotBorder border, int* indices, float* intensities, int* count,
                              device::Stream stream) {
  const int n = width_ * height_;
  // First box filter minus the second, then its maximum filter.
  UniformFilter2D(frame, scratch_, difference_, config.uniformFilter1Size, stream);
  UniformFilter2D(frame, scratch_, smoothed_, config.uniformFilter2Size, stream);
  ApplyBinaryOperator2D(difference_, smoothed_, difference_, Minus{}, stream);
  ComparisonFilter2D(difference_, scratch_, maximum_, config.maxFilterSize, Maximum{}, stream);
  CUDA_LambdaKernel2D(width_, height_,
                      SpotCandidatePixel{difference_.View(), maximum_.View(), candidates_.ptr(),
                                         border, config.minIntensity, config.maxIntensity},
                      0, stream);
  CheckCUDAError(device::GetLastError());

  size_t scratchBytes = partitionScratch_.size();
  if (device::Error error =
          device::PartitionIf(partitionScratch_.ptr(), scratchBytes, candidates_.ptr(), indices,
                              count, n, device::NonNegative{}, stream)) {
    device::GetLastError();
    throw DeviceError(SPrintf("spot detector: partition failed: %s", device::ErrorString(error)));
  }

  CUDA_LambdaKernel(n, GatherIntensity{indices, maximum_.View(), intensities}, 0, stream);
  CheckCUDAError(device::GetLastError());
}

}  // namespace pinpoint::detection
