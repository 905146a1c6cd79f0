#include "localization/GaussImageQueues.h"

#include "core/StringUtil.h"
#include "detect/SpotImageExtractorTask.h"
#include "localization/SimpleLocalizationTask.h"

#include <cmath>
#include <memory>
#include <stdexcept>

namespace pinpoint {
namespace {

void CheckWidths(float sigma) {
  if (!(sigma > 0) || !std::isfinite(sigma))
    throw std::invalid_argument(SPrintf("sigma must be positive and finite, got %g", sigma));
}

void CheckWidths(const Gauss3D_Calibration& c) {
  for (const Gauss3D_AxisCalibration* axis : {&c.x, &c.y})
    if (!(axis->sigma0 > 0) || !std::isfinite(axis->sigma0) || !(axis->d != 0) ||
        !std::isfinite(axis->d) || !std::isfinite(axis->gamma) || !std::isfinite(axis->A))
      throw std::invalid_argument(SPrintf(
          "calibration: %s axis needs a positive sigma0, a non-zero d and finite values",
          axis == &c.x ? "the x" : "the y"));
}

}  // namespace

template <typename Calibration>
std::unique_ptr<ImageProcessingQueue<LocalizationResultOf<Calibration>>> CreateGaussImageQueue(
    const ImageQueueConfig& config, const Calibration& calibration, int roisize,
    int maxSpotsPerFrame, ISpotDetectorFactory* detectorFactory,
    sCMOS_CalibrationTransform** calibrationOut) {
  using Result = LocalizationResultOf<Calibration>;
  if (!detectorFactory) throw std::invalid_argument("detectorFactory is null");
  CheckWidths(calibration);
  if (maxSpotsPerFrame < 1)
    throw std::invalid_argument(SPrintf("maxSpotsPerFrame must be at least 1, got %d", maxSpotsPerFrame));
  auto queue = std::make_unique<ImageProcessingQueue<Result>>(config);  // checks the configuration
  if (roisize < 3 || roisize > config.imageWidth || roisize > config.imageHeight)
    throw std::invalid_argument(SPrintf("roisize must be at least 3 and fit the %d x %d frame, got %d",
                                        config.imageWidth, config.imageHeight, roisize));

  // Each task belongs to the queue as soon as it exists, so a failure further on frees it.
  ISpotDetectorTask* detector = queue->AddTask(
      std::unique_ptr<ISpotDetectorTask>(detectorFactory->CreateTask(config, queue.get())));
  SpotImageExtractorTask* extractor = queue->AddTask(std::make_unique<SpotImageExtractorTask>(
      config.numStreams, queue.get(), detector, maxSpotsPerFrame, roisize, 1));
  queue->AddTask(std::make_unique<SimpleLocalizationTask<Calibration>>(
      config.numStreams, calibration, extractor, queue->GetResultContainer()));
  if (calibrationOut) {
    auto transform = std::make_unique<sCMOS_CalibrationTransform>(config);
    sCMOS_CalibrationTransform* raw = transform.get();
    queue->SetCalibration(transform.release());
    *calibrationOut = raw;
  }
  return queue;
}

template std::unique_ptr<ImageProcessingQueue<LocalizationResultOf<float>>> CreateGaussImageQueue(
    const ImageQueueConfig&, const float&, int, int, ISpotDetectorFactory*,
    sCMOS_CalibrationTransform**);
template std::unique_ptr<ImageProcessingQueue<LocalizationResultOf<Gauss3D_Calibration>>>
CreateGaussImageQueue(const ImageQueueConfig&, const Gauss3D_Calibration&, int, int,
                      ISpotDetectorFactory*, sCMOS_CalibrationTransform**);

}  // namespace pinpoint
