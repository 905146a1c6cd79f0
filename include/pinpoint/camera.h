/* pinpoint - the camera calibration of a localization queue. */
#ifndef PINPOINT_CAMERA_H
#define PINPOINT_CAMERA_H

#include "pinpoint/common.h"

#ifdef __cplusplus
namespace pinpoint {
class sCMOS_CalibrationTransform;
}
typedef pinpoint::sCMOS_CalibrationTransform sCMOS_CalibrationTransform;
#else
typedef struct sCMOS_CalibrationTransform sCMOS_CalibrationTransform;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ==== Camera calibration exports ==== */

/* Camera calibration of a queue (the transform comes from a queue factory): offset, gain and
 * variance are width x height floats each, row-major, of the queue's frame size. Frames are then
 * corrected as (value - offset) / gain + variance / gain^2. The call replaces all three maps at
 * once for frames corrected afterwards; a NULL transform or array, an offset that is not finite, a
 * gain that is not positive and finite, a variance that is negative or not finite (the message
 * names the map and pixel), or a failed copy, leaves the previous calibration in place and records
 * a last error. Before the first call frames pass unchanged. */
PINPOINT_API void sCMOS_SetCameraCalibration(sCMOS_CalibrationTransform* transform,
                                             const float* offset, const float* gain,
                                             const float* variance);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PINPOINT_CAMERA_H */
