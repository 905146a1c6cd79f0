#pragma once
// The record of one frame held by the queue (internal to the queue's sources).

#include "core/DeviceImage.h"
#include "core/PinnedArray.h"
#include "queue/ImageProcessingQueueBase.h"


namespace pinpoint {

// Written by PushFrame before its number enters the pushed FIFO, then by the upload thread while it
// uploads the frame; nothing else touches a record in between. `state` is guarded by the frames
// lock. A released record is kept as a spare and reused, buffers included, by a later push;
// destroying it frees the page-locked buffer and the device image.
struct ImageProcessingQueueBase::Frame {
  int frameNumber = -1;
  PinnedArray<float> pinned;  // the pushed pixels as floats, source of the async upload
  DeviceImage<float> image;   // the uploaded (and calibrated) frame
  IPerFrameData* perFrameData = nullptr;
  bool correctedOnPush = false;  // the calibration ran in the push (IPushCorrection)
  FrameState state = FrameState::Waiting;
};

}  // namespace pinpoint
