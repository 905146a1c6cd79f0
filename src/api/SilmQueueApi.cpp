// Exported structured-illumination queue factory: argument checks and the queue assembly,
// guarded. The handle is the queue's ImageProcessingQueueBase, for the IPQ_* functions.

#include "api/Guard.h"
#include "silm/queue/SilmImageQueue.h"

#include <pinpoint/pinpoint.h>

#include <stdexcept>

extern "C" {

ImageProcessingQueueBase* SILM_CreateImageQueue(const SILM_ASW_Params* params,
                                                const ImageQueueConfig* config,
                                                ISpotDetectorFactory* factory,
                                                int maxSpotsPerFrame, float minFrameIntensity,
                                                const SILM_Modulation* modulation) {
  return pinpoint::api::Guarded(
      "SILM_CreateImageQueue", static_cast<ImageProcessingQueueBase*>(nullptr), [&] {
        if (!params) throw std::invalid_argument("params is null");
        if (!config) throw std::invalid_argument("config is null");
        return static_cast<ImageProcessingQueueBase*>(
            pinpoint::CreateSilmImageQueue(*params, *config, factory, maxSpotsPerFrame,
                                           minFrameIntensity, modulation)
                .release());
      });
}

}  // extern "C"
