/* pinpoint - frame-processing queues: pushing frames, reading results, errors. */
#ifndef PINPOINT_QUEUE_H
#define PINPOINT_QUEUE_H

#include "pinpoint/common.h"

#ifdef __cplusplus
namespace pinpoint {
class ImageProcessingQueueBase;
}
typedef pinpoint::ImageProcessingQueueBase ImageProcessingQueueBase;
#else
typedef struct ImageProcessingQueueBase ImageProcessingQueueBase;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ==== Queue exports ==== */

/* Frame-processing queues. A queue handle comes from a queue factory (Gauss2D_CreateImageQueue,
 * Gauss3D_CreateImageQueue, SILM_CreateImageQueue) and stays valid until IPQ_Destroy. A null handle
 * is reported as an error (IPQ_Destroy accepts it and does nothing). Failures on the queue's own
 * threads abandon the frame concerned and are kept for IPQ_GetLastError. */

/* Stops the queue and frees it with its tasks, calibration, frames and results. */
PINPOINT_API void IPQ_Destroy(ImageProcessingQueueBase* queue);
/* Starts the upload and scheduler threads; a stopped queue cannot be started again. */
PINPOINT_API void IPQ_Start(ImageProcessingQueueBase* queue);
/* Stops and joins the threads; unprocessed frames stay until IPQ_Destroy, later pushes are refused. */
PINPOINT_API void IPQ_Stop(ImageProcessingQueueBase* queue);
/* Returns once every pushed frame has been processed (or skipped by the frame step), or at once when
 * the queue is not running. */
PINPOINT_API void IPQ_Flush(ImageProcessingQueueBase* queue);
/* 1 when nothing is waiting, uploading or on a stream, else 0. */
PINPOINT_API int IPQ_IsIdle(ImageProcessingQueueBase* queue);
/* Frames waiting for upload or for a stream. Stores the configured maxQueueLength when the pointer is
 * not NULL: callers wait while the length is at least that before pushing more. */
PINPOINT_API int IPQ_GetQueueLength(ImageProcessingQueueBase* queue, int* maxQueueLength);
/* Frames held in memory: pushed and not yet released. */
PINPOINT_API int IPQ_GetFramesInMemory(ImageProcessingQueueBase* queue);
/* Writes each stream's frame number (-1 when idle) and last started task index into arrays of
 * numStreams ints; returns the number of active streams. */
PINPOINT_API int IPQ_GetStreamState(ImageProcessingQueueBase* queue, int* frameNumbers,
                                    int* taskIndices);
PINPOINT_API void IPQ_GetConfig(ImageProcessingQueueBase* queue, ImageQueueConfig* config);
/* Only frames whose number is a multiple of frameStep are processed (values below 1 mean 1); the
 * others are uploaded and kept readable for the frame window. Applies to uploads completing later. */
PINPOINT_API void IPQ_SetFrameStep(ImageProcessingQueueBase* queue, int frameStep);
/* Push one frame of imageWidth x imageHeight pixels (rows without gaps); the pixels are copied. A
 * negative frame number, NULL data, a frame number the queue still holds, or any frame once the
 * queue has been stopped is refused (last error); nothing queued before is affected. */
PINPOINT_API void IPQ_PushFrameF32(ImageProcessingQueueBase* queue, int frameNumber,
                                   const float* data);
PINPOINT_API void IPQ_PushFrameU16(ImageProcessingQueueBase* queue, int frameNumber,
                                   const uint16_t* data);
PINPOINT_API void IPQ_PushFrameU8(ImageProcessingQueueBase* queue, int frameNumber,
                                  const uint8_t* data);
/* Frames with a result entry (entries with zero records included). */
PINPOINT_API int IPQ_GetResultFrameCount(ImageProcessingQueueBase* queue);
/* Records of the frame, -1 when it has none (not processed yet, abandoned, skipped or deleted). */
PINPOINT_API int IPQ_GetResultCount(ImageProcessingQueueBase* queue, int frameNumber);
/* Copies the frame's records to dst; byteSize must be records x record size (68 bytes for
 * EstimationResult4, 80 for EstimationResult5), else nothing is copied and the last error is
 * "invalid buffer size". A frame without an entry leaves dst untouched. */
PINPOINT_API void IPQ_GetResults(ImageProcessingQueueBase* queue, int frameNumber, void* dst,
                                 int byteSize);
/* Deletes the result entries of frames firstFrame ... lastFrame (both included). */
PINPOINT_API void IPQ_DeleteResults(ImageProcessingQueueBase* queue, int firstFrame, int lastFrame);
/* The most recent error on the queue's threads, "" when there was none. The text stays valid until
 * the next IPQ_GetLastError call on the calling thread. */
PINPOINT_API const char* IPQ_GetLastError(ImageProcessingQueueBase* queue);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PINPOINT_QUEUE_H */
