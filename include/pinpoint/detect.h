/* pinpoint - spot detection in camera frames, and detector factories for the queues. */
#ifndef PINPOINT_DETECT_H
#define PINPOINT_DETECT_H

#include "pinpoint/common.h"

#ifdef __cplusplus
namespace pinpoint {
class ISpotDetectorFactory;
}
typedef pinpoint::ISpotDetectorFactory ISpotDetectorFactory;
#else
typedef struct ISpotDetectorFactory ISpotDetectorFactory;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ==== Spot detection exports ==== */

/* Spot detection: both box filters (window sizes uniformFilter1Size and uniformFilter2Size) smooth
 * the frame, the second smoothing is subtracted from the first, and a pixel of that difference
 * image is a spot when it equals the maximum of its maxFilterSize window, lies far enough from the
 * border for a roisize ROI (corner x - roisize/2 >= 1 and the ROI within columns and rows up to
 * size - 3), and its value is strictly between minIntensity and maxIntensity. Spots are reported in
 * raster order (by row, then column), every pixel of a plateau included. Window sizes and roisize
 * must be at least 1. */

/* A detector factory for the queue factories, holding a copy of *config; NULL (with a last error)
 * for a NULL or invalid configuration. A queue does not keep the factory. */
PINPOINT_API ISpotDetectorFactory* SpotDetector_Configure(const SpotDetectorConfig* config);
/* NULL is ignored. */
PINPOINT_API void SpotDetector_DestroyFactory(ISpotDetectorFactory* factory);
/* Detects the spots of one width x height host frame and returns min(spots found, maxSpots); for
 * each reported spot i: its difference value in spotIntensities[i], its ROI corner (x, y) in
 * roiCorners[2i], roiCorners[2i + 1] and the roisize x roisize pixels of the frame from that corner
 * in rois[i * roisize * roisize ...]. A NULL frame or config, width or height below 1, a negative
 * maxSpots, NULL outputs when maxSpots > 0 or an invalid config return 0 with a last error and
 * write nothing. */
PINPOINT_API int SpotDetector_ProcessFrame(const float* frame, int width, int height,
                                           int maxSpots, float* spotIntensities,
                                           int32_t* roiCorners, float* rois,
                                           const SpotDetectorConfig* config);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PINPOINT_DETECT_H */
