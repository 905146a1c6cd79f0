// The spot detector task and its factory.

#include "detect/SpotDetectorTask.h"

#include "core/StringUtil.h"

#include <stdexcept>

namespace pinpoint {

// Runs spot detection for a queue with one detector per stream, so each stream's results have
// their own buffers. The factory hands its checked configuration to each task; Execute queues the
// detection of the stream's image, and GetSpotList reads that detector's result. The list's count
// is taken at the call, so the stream must have completed the detection first.
SpotDetectorTask::Factory::Factory(const SpotDetectorConfig& config, device::DetectionForm form)
    : config_(config), form_(form) {
  ValidateSpotDetectorConfig(config);
}

ISpotDetectorTask* SpotDetectorTask::Factory::CreateTask(const ImageQueueConfig& config,
                                                         IImageSource* source) {
  return new SpotDetectorTask(config_, config, source, form_);
}

SpotDetectorTask::SpotDetectorTask(const SpotDetectorConfig& detectorConfig,
                                   const ImageQueueConfig& config, IImageSource* source,
                                   device::DetectionForm form)
    : config_(detectorConfig), source_(source) {
  // Checked again because a task can also be built without the factory.
  ValidateSpotDetectorConfig(detectorConfig);
  if (!source) throw std::invalid_argument("spot detector task: the image source is null");
  if (config.numStreams < 1)
    throw std::invalid_argument(
        SPrintf("spot detector task: numStreams must be at least 1, got %d", config.numStreams));
  // Comes after the checks, so a null source throws before any buffers are allocated.
  for (int s = 0; s < config.numStreams; ++s)
    detectors_.push_back(std::make_unique<SpotDetector>(config.imageWidth, config.imageHeight, form));
}

SpotDetector& SpotDetectorTask::DetectorOf(int streamIndex) {
  // Tested before the cast to size_t, which would turn -1 into a huge index.
  if (streamIndex < 0 || streamIndex >= int(detectors_.size()))
    throw std::out_of_range(SPrintf("spot detector task: no stream %d", streamIndex));
  return *detectors_[size_t(streamIndex)];
}

bool SpotDetectorTask::Execute(IComputeTaskManager* tm, int streamIndex) {
  SpotDetector& detector = DetectorOf(streamIndex);
  const DeviceImage<float>* image = source_->GetImage(streamIndex);
  if (!image)
    throw std::logic_error(SPrintf("spot detector task: no image for frame %d on stream %d",
                                   tm->GetStreamFrameNumber(streamIndex), streamIndex));
  // The tasks after it read the spots' values on the device: no copy to the host.
  detector.Detect(*image, tm->GetStream(streamIndex), config_, detection::kNoBorder, false);
  // The detection is only queued by now; true does not mean the spots are ready.
  return true;
}

SpotLocationList SpotDetectorTask::GetSpotList(int streamIndex) {
  return DetectorOf(streamIndex).GetSpotList();
}

}  // namespace pinpoint
