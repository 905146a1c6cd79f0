// Exported Gaussian localization queue factories: argument checks and the queue assembly, each
// body guarded. The handle is the queue's ImageProcessingQueueBase, for the IPQ_* functions.

#include "api/Guard.h"
#include "core/ArgumentChecks.h"
#include "localization/GaussImageQueues.h"
#include "localization/LocalizationArguments.h"

#include <pinpoint/pinpoint.h>

namespace {

// Builds frame-processing queues for 2D and 3D Gaussian fits. Both exports pass their own name,
// their arguments and a calibration pointer to one template; the calibration type, a plain float
// sigma or a Gauss3D_Calibration, is all that differs between them. The null checks come first
// because config and calibration are dereferenced right after. A throw at any step makes Guarded
// record the error under the export's name and return null. On success the caller owns the queue
// and gives it back through IPQ_Destroy.
template <typename Calibration>
ImageProcessingQueueBase* CreateQueue(const char* function, const ImageQueueConfig* config,
                                      const Calibration* calibration, int roisize,
                                      int maxSpotsPerFrame, ISpotDetectorFactory* detectorFactory,
                                      sCMOS_CalibrationTransform** calibrationOut) {
  return pinpoint::api::Guarded(function, static_cast<ImageProcessingQueueBase*>(nullptr), [&] {
    pinpoint::RequireNotNull(config, "config");
    pinpoint::RequireNotNull(calibration, "calibration");
    pinpoint::CheckQueueConfig(*config);
    // release() runs only once the factory has returned, so a throw inside it leaves the caller
    // with null and not with a queue to clean up.
    return static_cast<ImageProcessingQueueBase*>(
        pinpoint::CreateGaussImageQueue(*config, *calibration, roisize, maxSpotsPerFrame,
                                        detectorFactory, calibrationOut)
            .release());
  });
}

}  // namespace

extern "C" {

ImageProcessingQueueBase* Gauss2D_CreateImageQueue(const ImageQueueConfig* config, float sigma,
                                                   int roisize, int maxSpotsPerFrame,
                                                   ISpotDetectorFactory* detectorFactory,
                                                   sCMOS_CalibrationTransform** calibrationOut) {
  // The address of the by-value parameter lets the 2D case share the pointer-based template. It
  // can't be null, so the calibration check can only fail for the 3D export.
  return CreateQueue("Gauss2D_CreateImageQueue", config, &sigma, roisize, maxSpotsPerFrame,
                     detectorFactory, calibrationOut);
}

ImageProcessingQueueBase* Gauss3D_CreateImageQueue(const ImageQueueConfig* config,
                                                   const Gauss3D_Calibration* calibration,
                                                   int roisize, int maxSpotsPerFrame,
                                                   ISpotDetectorFactory* detectorFactory,
                                                   sCMOS_CalibrationTransform** calibrationOut) {
  return CreateQueue("Gauss3D_CreateImageQueue", config, calibration, roisize, maxSpotsPerFrame,
                     detectorFactory, calibrationOut);
}

}  // extern "C"
