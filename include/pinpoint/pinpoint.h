/* pinpoint - single-molecule localization microscopy.
 *
 * The library's C interface: every exported function and every plain record that crosses it.
 * Usable from C, C++ and ctypes. All arrays are caller-allocated and spot-major.
 *
 * Errors: no exported function throws. A failing call records a message for the calling thread
 * (GetLastErrorMessage), writes it through DebugPrintf and returns a neutral value (0, NULL, -1).
 * The message stays until ClearLastError or the next failure on that thread. Calls made from
 * inside a print or image callback have a last error of their own: what they record or clear
 * never changes the error of the call that invoked the callback, and it is dropped when that call
 * returns.
 *
 * This header includes one header per family of exports (pinpoint/psf.h, pinpoint/queue.h, ...);
 * each of them can also be included alone.
 */
#ifndef PINPOINT_PINPOINT_H
#define PINPOINT_PINPOINT_H

#include "pinpoint/common.h"
#include "pinpoint/errors.h"
#include "pinpoint/diagnostics.h"
#include "pinpoint/psf.h"
#include "pinpoint/gauss2d.h"
#include "pinpoint/silm.h"
#include "pinpoint/queue.h"
#include "pinpoint/simulate.h"
#include "pinpoint/evaluate.h"
#include "pinpoint/detect.h"
#include "pinpoint/camera.h"
#include "pinpoint/localize.h"
#include "pinpoint/fft.h"
#include "pinpoint/drift.h"
#include "pinpoint/silm_patterns.h"
#include "pinpoint/localization_queue.h"
#include "pinpoint/silm_queue.h"
#include "pinpoint/host_localizer.h"
#include "pinpoint/localizer.h"
#include "pinpoint/pupil.h"
#include "pinpoint/spline.h"
#include "pinpoint/render.h"
#include "pinpoint/sample.h"
#include "pinpoint/postprocess.h"
#include "pinpoint/simulate_pupil.h"
#include "pinpoint/calibrate.h"

#endif /* PINPOINT_PINPOINT_H */
