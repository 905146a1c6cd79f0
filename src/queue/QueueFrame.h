#pragma once
// The record of one frame held by the queue (internal to the queue's sources).

#include "core/DeviceImage.h"
#include "core/PinnedArray.h"
#include "queue/ImageProcessingQueueBase.h"

#include <vector>

namespace pinpoint {

// Written by PushFrame before its number enters the pushed FIFO, then by the upload thread while it
// uploads the frame; nothing else touches a record in between. `state` is guarded by the frames
// lock. A released record is kept as a spare and reused, buffers included, by a later push;
// destroying it frees the host copy, the page-locked buffer and the device image.
struct ImageProcessingQueueBase::Frame {
  int frameNumber = -1;
  FramePixelType pixelType = FramePixel_F32;
  std::vector<unsigned char> hostCopy;  // the pushed pixels, as pushed
  PinnedArray<float> pinned;            // the pixels as floats, source of the async upload
  DeviceImage<float> image;             // the uploaded (and calibrated) frame
  IPerFrameData* perFrameData = nullptr;
  FrameState state = FrameState::Waiting;
};

}  // namespace pinpoint
