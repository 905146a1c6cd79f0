// Exported function of the camera calibration.

#include "api/Guard.h"
#include "core/ArgumentChecks.h"
#include "detect/camera/sCMOS_CalibrationTransform.h"

#include <pinpoint/pinpoint.h>

using pinpoint::api::Guarded;

extern "C" {

// Passes per-pixel offset, gain and variance maps to an existing calibration transform; only the
// transform pointer is checked here, and the maps go on as given.
void sCMOS_SetCameraCalibration(sCMOS_CalibrationTransform* transform, const float* offset,
                                const float* gain, const float* variance) {
  Guarded("sCMOS_SetCameraCalibration", [&] {
    pinpoint::RequireNotNull(transform, "calibration transform");
    transform->SetCalibration(offset, gain, variance);
  });
}

}  // extern "C"
