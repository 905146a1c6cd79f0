// Spot detection on the device.

#include "detect/SpotDetector.h"

#include "core/DeviceError.h"
#include "core/StringUtil.h"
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

SpotDetector::SpotDetector(int width, int height, device::DetectionForm form)
    : width_(CheckedWidth(width, height)),
      height_(height),
      indices_(size_t(width) * size_t(height)),
      intensities_(indices_.size()),
      selectedCount_(1),
      form_(MakeDetectionOnStream(form, width, height)) {
  hostIntensities_.Init(int(indices_.size()));
  hostCount_.Init(1);
  if (!hostIntensities_.data || !hostCount_.data)
    throw DeviceError("spot detector: page-locked allocation failed");
  hostCount_[0] = 0;
}

void SpotDetector::Detect(const DeviceImage<float>& frame, device::Stream stream,
                          const SpotDetectorConfig& config, SpotBorder border, bool hostIntensities) {
  ValidateSpotDetectorConfig(config);
  RequireFrameSize("SpotDetector", width_, height_, frame.width, frame.height);
  hostCount_[0] = 0;
  form_->Queue(frame, config, border, indices_.ptr(), intensities_.ptr(), selectedCount_.ptr(),
                stream);
  if (hostIntensities)
    CheckCopy(device::MemcpyAsync(hostIntensities_.data, intensities_.ptr(),
                                  indices_.size() * sizeof(float), device::CopyKind::DeviceToHost,
                                  stream));
  CheckCopy(device::MemcpyAsync(hostCount_.data, selectedCount_.ptr(), sizeof(int),
                                device::CopyKind::DeviceToHost, stream));
}

}  // namespace pinpoint
