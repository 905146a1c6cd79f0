#pragma once
// The forms of spot detection a device stream can run, and the one this build's streams run.
//
//   Rows:     the detection as row loops on the host worker pool, queued on the stream as one host
//             task that reads the frame and writes the spot list in device memory. It needs device
//             memory the host can read and write: the emulated device's, which is host memory.
//   PerPixel: every step a device pass with one thread per pixel, then a stable partition.
//
// Both forms give the same spots to the bit. On the emulated device the row form is the faster
// one (its rows stay in the cache); a GPU runs the per-pixel passes. Tests of the host build run
// the per-pixel form too, to hold the GPU's form against the other one.

#include "core/device/Runtime.h"

#include <functional>

namespace pinpoint::device {

enum class DetectionForm { Rows, PerPixel };

#if defined(PINPOINT_DEVICE_CUDA)
inline constexpr DetectionForm kStreamDetectionForm = DetectionForm::PerPixel;
inline constexpr bool kHostReadsDeviceMemory = false;
#else
inline constexpr DetectionForm kStreamDetectionForm = DetectionForm::Rows;
inline constexpr bool kHostReadsDeviceMemory = true;
#endif

inline const char* DetectionFormName(DetectionForm form) {
  return form == DetectionForm::Rows ? "rows" : "per-pixel";
}

// Queues `task` on `stream`, to run on a host thread in stream order (after the work queued before
// it, before the work queued after it). A task that throws is a kernel fault of the stream
// (reported as a kernel's would be, kErrorLaunchFailure); a launch the test hook of LaunchFaults.h
// fails sets "invalid configuration argument" as the last error, like a kernel launch. The task may
// touch device memory only where kHostReadsDeviceMemory holds.
void LaunchHostTask(Stream stream, std::function<void()> task);

}  // namespace pinpoint::device
