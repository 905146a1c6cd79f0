#pragma once
// The spot detector as a compute task of a frame-processing queue: one SpotDetector per stream,
// each detecting the image its stream is given by the image source (the queue's frame, or a frame
// sum), with the movie pipeline's border rule (none: the ROI extraction places ROIs into the
// frame), in the detection form of the factory (by default the one of this build's streams).

#include "detect/SpotDetector.h"
#include "detect/SpotDetectorInterfaces.h"

#include <memory>
#include <vector>

namespace pinpoint {

class SpotDetectorTask : public ISpotDetectorTask {
 public:
  class Factory : public ISpotDetectorFactory {
   public:
    // Throws std::invalid_argument for an invalid configuration (ValidateSpotDetectorConfig).
    explicit Factory(const SpotDetectorConfig& config,
                     device::DetectionForm form = device::kStreamDetectionForm);
    ISpotDetectorTask* CreateTask(const ImageQueueConfig& config, IImageSource* source) override;
    const SpotDetectorConfig& Config() const { return config_; }

   private:
    SpotDetectorConfig config_;
    device::DetectionForm form_;
  };

  // One detector of config.imageWidth x imageHeight per stream; source must not be null.
  SpotDetectorTask(const SpotDetectorConfig& detectorConfig, const ImageQueueConfig& config,
                   IImageSource* source, device::DetectionForm form = device::kStreamDetectionForm);

  bool Execute(IComputeTaskManager* tm, int streamIndex) override;
  const char* GetName() override { return "SSA Spot Detector"; }
  SpotLocationList GetSpotList(int streamIndex) override;

 private:
  SpotDetector& DetectorOf(int streamIndex);

  const SpotDetectorConfig config_;
  IImageSource* source_;
  std::vector<std::unique_ptr<SpotDetector>> detectors_;
};

}  // namespace pinpoint
