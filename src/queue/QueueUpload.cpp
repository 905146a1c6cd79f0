// The upload thread: one frame at a time from the pushed FIFO to the device, copied asynchronously
// from its page-locked floats (written by PushFrame) on the upload stream and corrected by the
// calibration behind the copy. The frame moves on once the upload stream reports completion.

#include "core/DeviceError.h"
#include "core/StringUtil.h"
#include "queue/ImageProcessingQueueBase.h"
#include "queue/QueueFrame.h"

#include <chrono>
#include <exception>

namespace pinpoint {

// Sleeps only when no upload is in flight (or the round failed, so that a failure that repeats
// does not spin): while one is, the thread polls the upload stream without pause, so the next frame
// follows as soon as the device has taken the last one.
void ImageProcessingQueueBase::UploadLoop() {
  while (!stopRequested_.load()) {
    ReleasedFrames released;
    bool failed = false;
    try {
      UploadStep(released);
    } catch (const std::exception& e) {
      ReportError(std::string("upload thread: ") + e.what());
      failed = true;
    }
    released.clear();
    if (!failed && uploadingFrame_.load() >= 0)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Completes the upload in flight if the upload stream is done; then, with no upload in flight,
// starts the next one.
void ImageProcessingQueueBase::UploadStep(ReleasedFrames& released) {
  const int inFlight = uploadingFrame_.load();
  if (inFlight >= 0) {
    const device::Error status = device::StreamQuery(uploadStream_);
    if (status == device::kErrorNotReady) return;
    if (status == device::kSuccess) {
      CompleteUpload(inFlight, released);
    } else {
      device::GetLastError();  // this thread's record of the failure just reported
      ReportError(SPrintf("frame %d: upload failed: %s", inFlight, device::ErrorString(status)));
      FinishFrame(inFlight, FrameState::Failed, released);
      uploadingFrame_.store(-1);
    }
  }

  int next;
  {
    std::lock_guard<std::mutex> lock(pushedMutex_);
    if (pushedFrames_.empty()) return;
    next = pushedFrames_.front();
    pushedFrames_.pop_front();
    uploadingFrame_.store(next);  // before it leaves the FIFO's lock: IsIdle always sees it
  }
  Frame* frame = FindFrame(next);
  if (!frame) {
    uploadingFrame_.store(-1);
    return;
  }
  try {
    UploadFrame(*frame);
  } catch (const std::exception& e) {
    ReportError(SPrintf("frame %d: upload failed: ", next) + e.what());
    FinishFrame(next, FrameState::Failed, released);
    uploadingFrame_.store(-1);
  }
}

void ImageProcessingQueueBase::CompleteUpload(int frameNumber, ReleasedFrames& released) {
  if (frameNumber % frameStep_.load() == 0) {
    SetFrameState(frameNumber, FrameState::Ready);
    {
      std::lock_guard<std::mutex> lock(readyMutex_);
      readyFrames_.push_back(frameNumber);
    }
    Trace("copied frame %d, rdy for processing\n", frameNumber);
  } else {
    // Skipped by the frame step: stays readable for the frames whose window covers it.
    FinishFrame(frameNumber, FrameState::HeldBack, released);
  }
  uploadingFrame_.store(-1);
}

void ImageProcessingQueueBase::UploadFrame(Frame& frame) {
  const int width = config_.imageWidth, height = config_.imageHeight;
  const int n = int(PixelCount());
  const size_t rowBytes = size_t(width) * sizeof(float);

  if (!frame.image.data || size_t(frame.image.width) * size_t(frame.image.height) != size_t(n)) {
    frame.image.Init(width, height);
    if (!frame.image.data) {
      device::GetLastError();
      throw DeviceError(SPrintf("device image allocation of %d x %d floats failed", width, height));
    }
  }
  const device::Error copied = device::Memcpy2DAsync(
      frame.image.data, size_t(frame.image.pitch), frame.pinned.data, rowBytes, rowBytes,
      size_t(height), device::CopyKind::HostToDevice, uploadStream_);
  if (copied != device::kSuccess) {
    device::GetLastError();
    throw DeviceError(SPrintf("copy to the device failed: %s", device::ErrorString(copied)));
  }
  if (calibration_ && !frame.correctedOnPush) calibration_->ProcessImage(frame.image, uploadStream_);
  Trace("Copied frame %d data.\n", frame.frameNumber);
}

}  // namespace pinpoint
