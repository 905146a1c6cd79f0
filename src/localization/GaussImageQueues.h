#pragma once
// The Gaussian localization queues: camera calibration (optional) -> spot detector -> ROI
// extractor -> SimpleLocalizationTask, assembled into a queue whose results are the fit records.

#include "detect/SpotDetectorInterfaces.h"
#include "detect/camera/sCMOS_CalibrationTransform.h"
#include "localization/LocalizationModels.h"
#include "queue/ImageProcessingQueue.h"

#include <pinpoint/pinpoint.h>

#include <memory>

namespace pinpoint {

// A queue localizing with the model of `calibration` (a width sigma, a Gauss3D_Calibration, a
// FreeWidth, or a SplineCalibration whose coefficients are device memory the caller keeps alive),
// not started. When calibrationOut is not null it receives the queue's camera calibration, owned by
// the queue. Throws std::invalid_argument, naming the argument, for a null detector factory, a
// width that is not positive and finite, a roisize below 3 or larger than the frame, or
// maxSpotsPerFrame below 1; the queue's own checks cover the configuration.
template <typename Calibration>
std::unique_ptr<ImageProcessingQueue<LocalizationResultOf<Calibration>>> CreateGaussImageQueue(
    const ImageQueueConfig& config, const Calibration& calibration, int roisize,
    int maxSpotsPerFrame, ISpotDetectorFactory* detectorFactory,
    sCMOS_CalibrationTransform** calibrationOut);

}  // namespace pinpoint
