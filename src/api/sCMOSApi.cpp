// Exported function of the camera calibration.

#include "api/Guard.h"
#include "detect/camera/sCMOS_CalibrationTransform.h"

#include <pinpoint/pinpoint.h>

#include <stdexcept>

using pinpoint::api::Guarded;

extern "C" {

void sCMOS_SetCameraCalibration(sCMOS_CalibrationTransform* transform, const float* offset,
                                const float* gain, const float* variance) {
  Guarded("sCMOS_SetCameraCalibration", [&] {
    if (!transform) throw std::invalid_argument("calibration transform is null");
    transform->SetCalibration(offset, gain, variance);
  });
}

}  // extern "C"
