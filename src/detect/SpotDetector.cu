// Spot detection on the device.

#include "detect/SpotDetector.h"

#include "core/DeviceError.h"
#include "core/Dispatch.h"
#include "core/StringUtil.h"
#include "core/device/Partition.h"
#include "detect/AllocateImage.h"
#include "detect/ImageOperations.h"
#include "detect/SpotDetectorSteps.h"

namespace pinpoint {
namespace {

using namespace detection;

void CheckCopy(device::Error error) {
  if (error == device::kSuccess) return;
  device::GetLastError();
  throw DeviceError(SPrintf("spot detector: copy of the spot list failed: %s",
                            device::ErrorString(error)));
}

}  // namespace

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

}  // namespace pinpoint
