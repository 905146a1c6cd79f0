/* pinpoint - queues that localize whole movies with the Gaussian models. */
#ifndef PINPOINT_LOCALIZATION_QUEUE_H
#define PINPOINT_LOCALIZATION_QUEUE_H

#include "pinpoint/common.h"
#include "pinpoint/camera.h"
#include "pinpoint/detect.h"
#include "pinpoint/queue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ==== Localization queue exports ==== */

/* Queues that localize whole movies: each pushed frame is corrected by the camera calibration (when
 * calibrationOut is not NULL), searched for spots by a detector made from detectorFactory, cut into
 * one roisize x roisize ROI per spot (at most maxSpotsPerFrame per frame, later spots in raster
 * order dropped) and every ROI fitted by Poisson maximum likelihood (100 iterations, damping 0.1).
 * Per frame the queue stores one record per spot, an EstimationResult4 (x, y, I, bg; 2D Gaussian
 * of width sigma) or EstimationResult5 (x, y, z, I, bg; astigmatic 3D Gaussian, fitted from z =
 * -0.3 and +0.3, keeping the start with the strictly higher log-likelihood) with the estimate in ROI
 * coordinates: the frame position is roiPosition + (x, y). score is the detector's value of the
 * spot. A frame without spots gets an entry with no records. The queue is not started; read its
 * results with the IPQ_* functions. When calibrationOut is not NULL it receives the queue's camera
 * calibration (owned by the queue, set with sCMOS_SetCameraCalibration before IPQ_Start). The
 * factory is not kept and may be destroyed after the call. A NULL config, calibration or detector
 * factory, a sigma or calibration widths that are not positive, a roisize below 3 or larger than
 * the frame, maxSpotsPerFrame below 1, or a config with a frame below 1 x 1, a maxQueueLength below
 * 1 (callers wait while the length is at least it), numStreams outside 1 ... 64 or frameWindow
 * outside 1 ... 1024 return NULL with a last error. */
PINPOINT_API ImageProcessingQueueBase* Gauss2D_CreateImageQueue(
    const ImageQueueConfig* config, float sigma, int roisize, int maxSpotsPerFrame,
    ISpotDetectorFactory* detectorFactory, sCMOS_CalibrationTransform** calibrationOut);
PINPOINT_API ImageProcessingQueueBase* Gauss3D_CreateImageQueue(
    const ImageQueueConfig* config, const Gauss3D_Calibration* calibration, int roisize,
    int maxSpotsPerFrame, ISpotDetectorFactory* detectorFactory,
    sCMOS_CalibrationTransform** calibrationOut);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PINPOINT_LOCALIZATION_QUEUE_H */
