/* pinpoint - the Gaussian queues' localization on host threads. */
#ifndef PINPOINT_HOST_LOCALIZER_H
#define PINPOINT_HOST_LOCALIZER_H

#include "pinpoint/common.h"

/* ==== Host localization pipeline ==== */

/* The Gaussian queues' localization on host threads, for callers without a device (or a cuda build
 * on a machine without a GPU): per frame the camera correction, the spot detector, one roisize ROI
 * per spot (at most maxSpotsPerFrame, the first in raster order; corners and edge pixels as the
 * queue's extractor) and the queue's fit (100 iterations), each frame on its own thread of the
 * worker pool. A frame's records equal the queue's records for it, in the same order. */
#ifdef __cplusplus
namespace pinpoint {
class HostLocalizer;
}
typedef pinpoint::HostLocalizer HostLocalizer;
#else
typedef struct HostLocalizer HostLocalizer;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A pipeline for width x height frames: the 2D model of width sigma (EstimationResult4 records) or
 * the astigmatic 3D model of *calibration (EstimationResult5 records), after the detector *detector
 * (copied). A NULL calibration or detector, a frame below 1 x 1, a sigma or calibration widths that
 * are not positive, a roisize below 3 or larger than the frame, maxSpotsPerFrame below 1 or an
 * invalid detector configuration return NULL with a last error. */
PINPOINT_API HostLocalizer* HostLocalizer_Create2D(int width, int height, float sigma, int roisize,
                                                   int maxSpotsPerFrame,
                                                   const SpotDetectorConfig* detector);
PINPOINT_API HostLocalizer* HostLocalizer_Create3D(int width, int height,
                                                   const Gauss3D_Calibration* calibration,
                                                   int roisize, int maxSpotsPerFrame,
                                                   const SpotDetectorConfig* detector);
PINPOINT_API void HostLocalizer_Destroy(HostLocalizer* localizer); /* NULL is ignored */
/* Camera maps as sCMOS_SetCameraCalibration (width x height floats each): frames localized by
 * later calls are corrected as (value - offset) / gain + variance / gain^2; without maps frames
 * are used as they are. NULL arguments, or maps sCMOS_SetCameraCalibration refuses, keep the maps
 * in force and record a last error. */
PINPOINT_API void HostLocalizer_SetCameraCalibration(HostLocalizer* localizer, const float* offset,
                                                     const float* gain, const float* variance);
/* Localizes numFrames frames (width x height floats each, one after another) numbered firstFrame,
 * firstFrame + 1, ...: writes their records in frame order into records (bufferBytes bytes, room
 * for numFrames x maxSpotsPerFrame records) and each record's frame number into frameNumbers (room
 * for as many); returns the number of records (frame position = roiPosition + (x, y) of estimate).
 * Several threads may call it at once with one localizer. A NULL localizer or array, negative
 * numFrames or firstFrame, or a buffer without that room return -1 with a last error and write
 * nothing. */
PINPOINT_API int HostLocalizer_LocalizeFrames(HostLocalizer* localizer, const float* frames,
                                              int numFrames, int firstFrame, void* records,
                                              int64_t bufferBytes, int32_t* frameNumbers);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PINPOINT_HOST_LOCALIZER_H */
