#pragma once
// Adds up (or averages) the last N frames held by the queue into one image per stream, offered as
// an IImageSource so that a spot detector can search frame sums instead of single frames.
//
// For the frame f of a stream: the frames f - N + 1 ... f that the queue still holds go into the
// stream's sum image, oldest first, as sum = scale * frame + sum (one fused multiply-add per
// pixel) with scale 1 / (frames held) when averaging and 1 otherwise. Frames before the start of
// the movie or already released are skipped and not counted.

#include "core/DeviceImage.h"
#include "queue/QueueInterfaces.h"

#include <vector>

namespace pinpoint {

class FrameSumTask : public IComputeTask, public IImageSource {
 public:
  // Throws std::invalid_argument for a null queue or numStreams or numFrames below 1, DeviceError
  // when a sum image cannot be allocated.
  FrameSumTask(int numStreams, int numFrames, bool average, IFrameSource* queue);

  bool Execute(IComputeTaskManager* tm, int streamIndex) override;

  DeviceImage<float>* GetImage(int streamIndex) override;
  int2 GetImageSize() override { return queue_->GetImageSize(); }
  // Frames that went into the stream's last sum.
  int GetSummedFrameCount(int streamIndex);

 private:
  struct StreamSum {
    DeviceImage<float> image;
    int frames = 0;
  };
  StreamSum& SumOf(int streamIndex);

  int numFrames_;
  bool average_;
  IFrameSource* queue_;
  std::vector<StreamSum> sums_;
};

}  // namespace pinpoint
