/* pinpoint - the queue that localizes movies under structured illumination. */
#ifndef PINPOINT_SILM_QUEUE_H
#define PINPOINT_SILM_QUEUE_H

#include "pinpoint/common.h"
#include "pinpoint/detect.h"
#include "pinpoint/queue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ==== Structured-illumination queue export ==== */

/* A queue for movies taken under params->numPatterns shifted sinusoidal patterns. Frame n closes the
 * window of frames n - W + 1 ... n (W = config->frameWindow): spots are detected (detector from
 * factory) in the window's average, one params->roisize ROI per spot (at most maxSpotsPerFrame) is
 * cut out of every frame of the window, and each spot is fitted with the modulated model (x, y, I,
 * bg; bg summed over one cycle of patterns) from a Gaussian fit of its summed frames (its intensity
 * divided by the window's pattern factors at its position, as SILM_ASW_ComputeMLE starts), with
 * params->maxIterations steps and their bounds. Window frame f (0 the oldest, frame n - W + 1 + f)
 * is fitted with modulation[(n mod numPatterns + f) mod numPatterns]: for a movie whose frame k is
 * lit by pattern k mod numPatterns, pass the patterns rotated so that modulation[j] is pattern
 * (j - W + 1) mod numPatterns. A spot whose intensity fitted in any frame of its window (PSF fixed)
 * is below minFrameIntensity is left out, as is one whose fit made no step; the records of frame n
 * (EstimationResult4, frame position roiPosition + (x, y), score the detector's value, no
 * logLikelihood) keep the spot order. Frames 0 ... W - 2 get no entry; a frame without spots gets an
 * empty one. The frames of a window must all be held when its last frame is fitted: frames pushed
 * in order always are; a window that lost frames to out-of-order pushes (an older frame pushed after
 * it, or one that arrived after the frames before it were released) is dropped, its frame gets no
 * entry and the queue's error (IPQ_GetLastError) names that frame, the frames its window lost and
 * the windows dropped so far. The queue is not started; read it with the IPQ_* functions. The
 * factory is not kept. A NULL params, config, factory or modulation, numPatterns below 1, a frame
 * window below 1, a sigma that is not positive and finite, a levMarLambda that is not finite or
 * below 0, maxIterations outside 0 ... PINPOINT_MAX_ITERATIONS, a modulation value that is not
 * finite, a roisize below 3 or larger than the frame, maxSpotsPerFrame below 1 or a
 * minFrameIntensity that is not finite return NULL with a last error. */
PINPOINT_API ImageProcessingQueueBase* SILM_CreateImageQueue(
    const SILM_ASW_Params* params, const ImageQueueConfig* config, ISpotDetectorFactory* factory,
    int maxSpotsPerFrame, float minFrameIntensity, const SILM_Modulation* modulation);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PINPOINT_SILM_QUEUE_H */
