#pragma once
// The narrow interfaces through which compute tasks, frame sources and the camera calibration meet
// the frame-processing queue. The queue implements IFrameSource, IImageSource and
// IComputeTaskManager; tasks implement IComputeTask (and sometimes IImageSource themselves).

#include "core/DeviceImage.h"
#include "core/Vector.h"
#include "core/device/Runtime.h"

#include <pinpoint/pinpoint.h>

#include <cstddef>

namespace pinpoint {

// Frames held by the queue, by frame number.
class IFrameSource {
 public:
  // The frame's device image, or null when the frame is not held (not pushed, not uploaded yet, or
  // released). While frame f is processed, frames f - frameWindow + 1 ... f stay readable.
  virtual DeviceImage<float>* GetFrame(int frameNumber) = 0;
  virtual int2 GetImageSize() = 0;

 protected:
  ~IFrameSource() = default;
};

// One image per processing stream: the image that stream is working on.
class IImageSource {
 public:
  virtual DeviceImage<float>* GetImage(int streamIndex) = 0;
  virtual int2 GetImageSize() = 0;

 protected:
  ~IImageSource() = default;
};

// What a task learns about the stream it runs on.
class IComputeTaskManager {
 public:
  virtual int GetStreamFrameNumber(int streamIndex) = 0;
  virtual device::Stream GetStream(int streamIndex) = 0;

 protected:
  ~IComputeTaskManager() = default;
};

// One step of the per-frame work. All calls come from the queue's scheduler thread, one at a time.
// For one stream and frame the order is Execute(task 0), device completion of the stream,
// Finish(task 0), Execute(task 1), ... Returning false from Execute or Finish (or throwing)
// abandons the frame: no later task runs for it, and after a failed Execute its Finish is not
// called.
class IComputeTask {
 public:
  virtual ~IComputeTask() = default;
  // Queues device work for the stream's frame on tm->GetStream(streamIndex).
  virtual bool Execute(IComputeTaskManager* tm, int streamIndex) = 0;
  // Runs once that work has completed; host-side results of the frame are available here.
  virtual bool Finish(IComputeTaskManager* tm, int streamIndex) { return true; }
  virtual const char* GetName() { return "Unnamed task"; }
};

// Per-pixel correction of every uploaded frame (the camera calibration), queued on the upload
// stream right after the frame's copy to the device.
class IImageProcessor {
 public:
  virtual void ProcessImage(DeviceImage<float>& image, device::Stream stream) = 0;
  // The interface's second slot, reserved: the queue never calls it and a processor need not
  // override it. It keeps the destructor in the last slot, where processors built against this
  // interface expect it.
  virtual void Reserved() {}
  virtual ~IImageProcessor() = default;
};

// A calibration that can instead do its work on the host, in the push's one pass over the pixels
// (their conversion to floats), which saves a pass over every frame on the device. The queue asks
// each push; a frame converted that way is not given to ProcessImage.
class IPushCorrection {
 public:
  // Converts n pixels of `type` to corrected floats in `out` and returns true, or returns false
  // (writing nothing) for a frame that ProcessImage is to correct after its upload.
  virtual bool ConvertOnPush(const void* pixels, FramePixelType type, size_t n, float* out) = 0;

 protected:
  ~IPushCorrection() = default;
};

// Caller data attached to a pushed frame. The queue stores the pointer and never uses it.
class IPerFrameData {
 public:
  virtual ~IPerFrameData() = default;
};

}  // namespace pinpoint
