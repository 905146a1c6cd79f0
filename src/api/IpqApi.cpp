// Exported functions of the frame-processing queues (any queue, whichever factory built it).

#include "api/Guard.h"
#include "core/ArgumentChecks.h"
#include "queue/ImageProcessingQueueBase.h"
#include "queue/ResultContainer.h"

#include <pinpoint/pinpoint.h>

#include <stdexcept>
#include <string>

namespace {

using pinpoint::ResultContainerBase;
using Queue = pinpoint::ImageProcessingQueueBase;

// Lets C callers run a frame queue: start and stop it, push frames, poll its state, fetch and
// delete results, destroy it. Apart from IPQ_Destroy, the exports pass their handle through
// Checked inside a Guarded body, so a null handle ends as a recorded error and a neutral return
// value. Result queries go on through ResultsOf to the queue's container, while deletion is asked
// of the queue itself. Frames of three pixel types enter through PushFrame with a tag for the
// type.
Queue& Checked(Queue* queue) { return pinpoint::RequireHandle(queue, "queue"); }

// Throws if the handle is null or the queue yields no container, so callers can use the returned
// reference without a test of their own. Call it only inside a Guarded body.
ResultContainerBase& ResultsOf(Queue* queue) {
  ResultContainerBase* results = Checked(queue).GetResultContainer();
  if (!results) throw std::logic_error("the queue has no result container");
  return *results;
}

// Lets IPQ_GetLastError hand out a pointer that stays valid while the queue's threads move on.
thread_local std::string queueErrorCopy;

}  // namespace

using pinpoint::api::Guarded;

extern "C" {

void IPQ_Destroy(ImageProcessingQueueBase* queue) {
  // No Checked here: deleting null does nothing, so destroying a null handle is not an error.
  Guarded("IPQ_Destroy", [&] { delete queue; });
}

void IPQ_Start(ImageProcessingQueueBase* queue) {
  Guarded("IPQ_Start", [&] { Checked(queue).Start(); });
}

void IPQ_Stop(ImageProcessingQueueBase* queue) {
  Guarded("IPQ_Stop", [&] { Checked(queue).Stop(); });
}

void IPQ_Flush(ImageProcessingQueueBase* queue) {
  Guarded("IPQ_Flush", [&] { Checked(queue).Flush(); });
}

int IPQ_IsIdle(ImageProcessingQueueBase* queue) {
  // 0 stands for a busy queue and also for a failed call, so a loop that waits for 1 would not end
  // on a null handle.
  return Guarded("IPQ_IsIdle", 0, [&] { return Checked(queue).IsIdle() ? 1 : 0; });
}

int IPQ_GetQueueLength(ImageProcessingQueueBase* queue, int* maxQueueLength) {
  return Guarded("IPQ_GetQueueLength", -1,
                 [&] { return Checked(queue).GetQueueLength(maxQueueLength); });
}

int IPQ_GetFramesInMemory(ImageProcessingQueueBase* queue) {
  return Guarded("IPQ_GetFramesInMemory", -1, [&] { return Checked(queue).GetNumFrames(); });
}

int IPQ_GetStreamState(ImageProcessingQueueBase* queue, int* frameNumbers, int* taskIndices) {
  return Guarded("IPQ_GetStreamState", -1,
                 [&] { return Checked(queue).GetStreamState(frameNumbers, taskIndices); });
}

void IPQ_GetConfig(ImageProcessingQueueBase* queue, ImageQueueConfig* config) {
  Guarded("IPQ_GetConfig", [&] {
    // The handle is checked before config, so with both null the error is about the queue. The
    // caller receives a copy, and changing it does not change the queue.
    const ImageQueueConfig& own = Checked(queue).GetConfig();
    pinpoint::RequireNotNull(config, "config");
    *config = own;
  });
}

void IPQ_SetFrameStep(ImageProcessingQueueBase* queue, int frameStep) {
  Guarded("IPQ_SetFrameStep", [&] { Checked(queue).SetFrameStep(frameStep); });
}

void IPQ_PushFrameF32(ImageProcessingQueueBase* queue, int frameNumber, const float* data) {
  // The tag must match the element type of data; the three push exports differ in nothing else.
  Guarded("IPQ_PushFrameF32", [&] { Checked(queue).PushFrame(frameNumber, data, FramePixel_F32); });
}

void IPQ_PushFrameU16(ImageProcessingQueueBase* queue, int frameNumber, const uint16_t* data) {
  Guarded("IPQ_PushFrameU16", [&] { Checked(queue).PushFrame(frameNumber, data, FramePixel_U16); });
}

void IPQ_PushFrameU8(ImageProcessingQueueBase* queue, int frameNumber, const uint8_t* data) {
  Guarded("IPQ_PushFrameU8", [&] { Checked(queue).PushFrame(frameNumber, data, FramePixel_U8); });
}

int IPQ_GetResultFrameCount(ImageProcessingQueueBase* queue) {
  return Guarded("IPQ_GetResultFrameCount", -1, [&] { return ResultsOf(queue).GetFrameCount(); });
}

int IPQ_GetResultCount(ImageProcessingQueueBase* queue, int frameNumber) {
  return Guarded("IPQ_GetResultCount", -1,
                 [&] { return ResultsOf(queue).GetResultCount(frameNumber); });
}

void IPQ_GetResults(ImageProcessingQueueBase* queue, int frameNumber, void* dst, int byteSize) {
  Guarded("IPQ_GetResults", [&] {
    // A negative size matches no record count.
    const size_t bytes = byteSize < 0 ? size_t(-1) : size_t(byteSize);
    ResultsOf(queue).GetResults(frameNumber, dst, bytes);
  });
}

void IPQ_DeleteResults(ImageProcessingQueueBase* queue, int firstFrame, int lastFrame) {
  Guarded("IPQ_DeleteResults", [&] { Checked(queue).DeleteResults(firstFrame, lastFrame); });
}

const char* IPQ_GetLastError(ImageProcessingQueueBase* queue) {
  return Guarded("IPQ_GetLastError", "", [&] {
    // Calls on one thread share this string, whichever queue they ask about. A second call
    // overwrites the text of the first, so a caller that wants to keep a message copies it before
    // calling again.
    queueErrorCopy = Checked(queue).GetLastError();
    return queueErrorCopy.c_str();
  });
}

}  // extern "C"
