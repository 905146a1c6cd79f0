// Exported structured-illumination queue factory: argument checks and the queue assembly,
// guarded. The handle is the queue's ImageProcessingQueueBase, for the IPQ_* functions.

#include "api/Guard.h"
#include "api/IterationLimit.h"
#include "core/ArgumentChecks.h"
#include "silm/queue/SilmImageQueue.h"

#include <pinpoint/pinpoint.h>

extern "C" {

// Builds a structured-illumination image queue from its settings and hands it to the caller as a
// base-class pointer, or null on failure. The iteration limit is checked before the queue is
// assembled, so a rejected value creates nothing.
ImageProcessingQueueBase* SILM_CreateImageQueue(const SILM_ASW_Params* params,
                                                const ImageQueueConfig* config,
                                                ISpotDetectorFactory* factory,
                                                int maxSpotsPerFrame, float minFrameIntensity,
                                                const SILM_Modulation* modulation) {
  return pinpoint::api::Guarded(
      "SILM_CreateImageQueue", static_cast<ImageProcessingQueueBase*>(nullptr), [&] {
        pinpoint::RequireNotNull(params, "params");
        pinpoint::RequireNotNull(config, "config");
        pinpoint::api::RequireIterationLimit(params->maxIterations);
        // release() gives up the smart pointer's ownership, so from here the caller holds the
        // queue. The cast makes the lambda's return type match the null fallback.
        return static_cast<ImageProcessingQueueBase*>(
            pinpoint::CreateSilmImageQueue(*params, *config, factory, maxSpotsPerFrame,
                                           minFrameIntensity, modulation)
                .release());
      });
}

}  // extern "C"
