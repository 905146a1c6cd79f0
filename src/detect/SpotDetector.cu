// Spot detection on the device.

#include "detect/SpotDetector.h"

#include "core/DeviceError.h"
#include "core/StringUtil.h"
#include "detect/SpotDetectorSteps.h"
#if !defined(PINPOINT_DEVICE_CUDA)
#include "core/device/Launch.h"
#include "detect/RowDetection.h"
#endif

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
    : width_(CheckedWidth(width, height)),
      height_(height),
      indices_(size_t(width) * size_t(height)),
      intensities_(indices_.size()),
      selectedCount_(1)
#if defined(PINPOINT_DEVICE_CUDA)
      ,
      perPixel_(width, height)
#endif
{
  hostIntensities_.Init(int(indices_.size()));
  hostCount_.Init(1);
  if (!hostIntensities_.data || !hostCount_.data)
    throw DeviceError("spot detector: page-locked allocation failed");
  hostCount_[0] = 0;
}

void SpotDetector::Detect(const DeviceImage<float>& frame, device::Stream stream,
                          const SpotDetectorConfig& config) {
  ValidateSpotDetectorConfig(config);
  RequireFrameSize("SpotDetector", width_, height_, frame.width, frame.height);
  hostCount_[0] = 0;
#if defined(PINPOINT_DEVICE_CUDA)
  perPixel_.Queue(frame, config, indices_.ptr(), intensities_.ptr(), selectedCount_.ptr(), stream);
#else
  // The emulated device's memory is host memory: its stream runs the row form as one task (a
  // kernel of one thread, whose rows spread over the worker pool), in stream order like any
  // launch, a throw in it being the kernel's fault - after which the count reads 0, not the
  // previous frame's.
  const PitchedImage<float> image = frame.View();
  int* const indices = indices_.ptr();
  float* const intensities = intensities_.ptr();
  int* const count = selectedCount_.ptr();
  device::LaunchGrid(device::Dim3{}, device::Dim3{}, 0, stream,
                     [=](const device::GridPosition&) {
                       *count = 0;
                       *count = DetectInRows(image, config, indices, intensities);
                     });
  CheckCUDAError(device::GetLastError());
#endif
  CheckCopy(device::MemcpyAsync(hostIntensities_.data, intensities_.ptr(),
                                indices_.size() * sizeof(float), device::CopyKind::DeviceToHost,
                                stream));
  CheckCopy(device::MemcpyAsync(hostCount_.data, selectedCount_.ptr(), sizeof(int),
                                device::CopyKind::DeviceToHost, stream));
}

}  // namespace pinpoint
