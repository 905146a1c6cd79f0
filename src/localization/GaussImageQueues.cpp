/*
 * Assembles a queue that detects spots, extracts their images and localizes them with the model
 * selected by the calibration type. The tasks form a chain: the extractor is given the detector,
 * and the localization task is given the extractor and the queue's result container, so they must
 * be created in that order.
 */
#include "localization/GaussImageQueues.h"

#include "detect/roi/SpotImageExtractorTask.h"
#include "localization/LocalizationArguments.h"
#include "localization/SimpleLocalizationTask.h"

#include <memory>
#include <stdexcept>

namespace pinpoint {

template <typename Calibration>
std::unique_ptr<ImageProcessingQueue<LocalizationResultOf<Calibration>>> CreateGaussImageQueue(
    const ImageQueueConfig& config, const Calibration& calibration, int roisize,
    int maxSpotsPerFrame, ISpotDetectorFactory* detectorFactory,
    sCMOS_CalibrationTransform** calibrationOut) {
  using Result = LocalizationResultOf<Calibration>;
  // Checks that need no image size come first, before a queue is built.
  if (!detectorFactory) throw std::invalid_argument("detectorFactory is null");
  CheckLocalizationWidths(calibration);
  CheckMaxSpotsPerFrame(maxSpotsPerFrame);
  auto queue = std::make_unique<ImageProcessingQueue<Result>>(config);  // checks the configuration
  // Uses the image size, so it waits until the queue's constructor has checked the configuration.
  CheckRoisize(roisize, config.imageWidth, config.imageHeight);
  CheckModelRoisize(calibration, roisize);

  // Each task belongs to the queue as soon as it exists, so a failure further on frees it.
  ISpotDetectorTask* detector = queue->AddTask(
      std::unique_ptr<ISpotDetectorTask>(detectorFactory->CreateTask(config, queue.get())));
  SpotImageExtractorTask* extractor = queue->AddTask(std::make_unique<SpotImageExtractorTask>(
      config.numStreams, queue.get(), detector, maxSpotsPerFrame, roisize, 1));
  queue->AddTask(std::make_unique<SimpleLocalizationTask<Calibration>>(
      config.numStreams, calibration, extractor, queue->GetResultContainer()));
  // The transform is created only for a caller that asks for it.
  if (calibrationOut) {
    auto transform = std::make_unique<sCMOS_CalibrationTransform>(config);
    // release() empties the unique_ptr, so the pointer for the caller is read beforehand. The
    // output is set last and stays unchanged if an earlier step throws.
    sCMOS_CalibrationTransform* raw = transform.get();
    queue->SetCalibration(transform.release());
    *calibrationOut = raw;
  }
  return queue;
}

// The template body is visible only in this source, so a further calibration type needs its own
// instantiation here to link.
template std::unique_ptr<ImageProcessingQueue<LocalizationResultOf<float>>> CreateGaussImageQueue(
    const ImageQueueConfig&, const float&, int, int, ISpotDetectorFactory*,
    sCMOS_CalibrationTransform**);
template std::unique_ptr<ImageProcessingQueue<LocalizationResultOf<Gauss3D_Calibration>>>
CreateGaussImageQueue(const ImageQueueConfig&, const Gauss3D_Calibration&, int, int,
                      ISpotDetectorFactory*, sCMOS_CalibrationTransform**);
template std::unique_ptr<ImageProcessingQueue<LocalizationResultOf<FreeWidth>>> CreateGaussImageQueue(
    const ImageQueueConfig&, const FreeWidth&, int, int, ISpotDetectorFactory*, sCMOS_CalibrationTransform**);
template std::unique_ptr<ImageProcessingQueue<LocalizationResultOf<SplineCalibration>>> CreateGaussImageQueue(
    const ImageQueueConfig&, const SplineCalibration&, int, int, ISpotDetectorFactory*, sCMOS_CalibrationTransform**);

}  // namespace pinpoint
