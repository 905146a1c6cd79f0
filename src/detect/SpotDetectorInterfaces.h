#pragma once
// How spot detection meets the frame-processing queue and the tasks after it: a factory makes the
// detector task of a queue, and the task hands out each stream's spot list.

#include "queue/QueueInterfaces.h"

#include <pinpoint/pinpoint.h>

namespace pinpoint {

// The spots of the last frame a stream detected, in raster order. The pointers are device memory
// owned by the detector; their contents are replaced when the same stream detects its next frame.
struct SpotLocationList {
  const float* intensities;  // per spot: the difference value at the spot pixel
  const int* indices;        // per spot: pixel index y * width + x, ascending
  int count;
};

class ISpotLocationListSource {
 public:
  virtual SpotLocationList GetSpotList(int streamIndex) = 0;

 protected:
  ~ISpotLocationListSource() = default;
};

// A compute task that detects spots; the ROI extractor reads it as its ISpotLocationListSource.
class ISpotDetectorTask : public IComputeTask, public ISpotLocationListSource {};

class ISpotDetectorFactory {
 public:
  virtual ~ISpotDetectorFactory() = default;
  // A new detector task searching the images of `source`, with buffers for the configuration's
  // frame size and streams. The caller adds it to the queue, which then owns it.
  virtual ISpotDetectorTask* CreateTask(const ImageQueueConfig& config, IImageSource* source) = 0;
};

}  // namespace pinpoint
