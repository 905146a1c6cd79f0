/*
 * Checks the caller's arguments, then wires five tasks into one queue and hands it back. The tasks
 * are added in processing order and owned by the queue. The raw pointers kept here only link a
 * later task to the one it reads from: the detector to the window average, the extractor to the
 * detector, the fit to the extractor.
 */
#include "silm/queue/SilmImageQueue.h"

#include "core/ArgumentChecks.h"
#include "core/StringUtil.h"
#include "detect/roi/FrameSumTask.h"
#include "detect/roi/SpotImageExtractorTask.h"
#include "silm/SilmArguments.h"
#include "silm/queue/FrameWindowCheckTask.h"

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace pinpoint {
namespace {

void CheckArguments(const SILM_ASW_Params& params, ISpotDetectorFactory* factory,
                    int maxSpotsPerFrame, float minFrameIntensity,
                    const SILM_Modulation* modulation) {
  RequireNotNull(factory, "factory");
  RequireNotNull(modulation, "modulation");
  // numPatterns must be at least 1 before the table is scanned, since it is cast to the unsigned
  // length of that scan: -1 would become 2^64 - 1 records.
  RequireAtLeast(params.numPatterns, 1, "params->numPatterns");
  silm::RequireFitSettings(params);
  RequireNotNegative(params.maxIterations, "params->maxIterations");
  silm::RequireFiniteModulation(modulation, uint64_t(params.numPatterns));
  RequireAtLeast(maxSpotsPerFrame, 1, "maxSpotsPerFrame");
  RequireFinite(minFrameIntensity, "minFrameIntensity");
}

}  // namespace

std::unique_ptr<ImageProcessingQueue<SILM_EstimationTask::Result>> CreateSilmImageQueue(
    const SILM_ASW_Params& params, const ImageQueueConfig& config, ISpotDetectorFactory* factory,
    int maxSpotsPerFrame, float minFrameIntensity, const SILM_Modulation* modulation,
    SILM_EstimationTask::Form form) {
  CheckArguments(params, factory, maxSpotsPerFrame, minFrameIntensity, modulation);
  auto queue = std::make_unique<ImageProcessingQueue<SILM_EstimationTask::Result>>(config);
  // Tested after the queue is constructed, so a configuration the queue refuses is reported before
  // an ROI size that is measured against it.
  if (params.roisize < 3 || params.roisize > config.imageWidth ||
      params.roisize > config.imageHeight)
    throw std::invalid_argument(
        SPrintf("params->roisize must be at least 3 and fit the %d x %d frame, got %d",
                config.imageWidth, config.imageHeight, params.roisize));

  // Each task belongs to the queue as soon as it exists, so a failure further on frees it.
  queue->AddTask(std::make_unique<FrameWindowCheckTask>(config.frameWindow, queue.get()));
  FrameSumTask* sum = queue->AddTask(
      std::make_unique<FrameSumTask>(config.numStreams, config.frameWindow, true, queue.get()));
  ISpotDetectorTask* detector =
      queue->AddTask(std::unique_ptr<ISpotDetectorTask>(factory->CreateTask(config, sum)));
  SpotImageExtractorTask* extractor = queue->AddTask(std::make_unique<SpotImageExtractorTask>(
      config.numStreams, queue.get(), detector, maxSpotsPerFrame, params.roisize,
      config.frameWindow));
  // The records are copied into a vector that the task takes over, so the caller's modulation
  // table is not needed after this function returns.
  queue->AddTask(std::make_unique<SILM_EstimationTask>(
      config, extractor, params, minFrameIntensity, queue->GetResultContainer(),
      std::vector<SILM_Modulation>(modulation, modulation + params.numPatterns), form));
  return queue;
}

}  // namespace pinpoint
