#pragma once
// The structured-illumination queue: the check that the frame's window is complete
// (FrameWindowCheckTask: a window that lost frames to out-of-order pushes is dropped with a queue
// error naming them) -> the average of the window (FrameSumTask) -> spot detector -> ROIs of
// every frame of the window -> SILM_EstimationTask, assembled into a queue whose results are the
// fit records (x, y, I, bg in ROI coordinates).

#include "detect/SpotDetectorInterfaces.h"
#include "queue/ImageProcessingQueue.h"
#include "silm/queue/SilmEstimationTask.h"

#include <memory>

namespace pinpoint {

// A queue, not started, fitting with the first params.numPatterns records of `modulation`.
// Throws std::invalid_argument, naming the argument, for a null factory or modulation table,
// numPatterns below 1, a width sigma that is not positive and finite, a levMarLambda that is NaN,
// infinite or negative, negative maxIterations, modulation values that are not finite, a roisize
// below 3 or larger than the frame, maxSpotsPerFrame below 1 or a minFrameIntensity that is not
// finite; the queue's own checks cover the configuration (a frame window below 1 among them).
std::unique_ptr<ImageProcessingQueue<SILM_EstimationTask::Result>> CreateSilmImageQueue(
    const SILM_ASW_Params& params, const ImageQueueConfig& config, ISpotDetectorFactory* factory,
    int maxSpotsPerFrame, float minFrameIntensity, const SILM_Modulation* modulation,
    SILM_EstimationTask::Form form = SILM_EstimationTask::Form::Device);

}  // namespace pinpoint
