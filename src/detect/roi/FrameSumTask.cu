// Per-stream sums of the frame window.

#include "detect/roi/FrameSumTask.h"

#include "core/DeviceError.h"
#include "core/Dispatch.h"
#include "core/StringUtil.h"
#include "detect/AllocateImage.h"

#include <cmath>
#include <stdexcept>

namespace pinpoint {
namespace {

struct AddScaledPixel {
  PitchedImage<float> frame, sum;
  float scale;
  PINPOINT_HD void operator()(int x, int y) const {
    sum(x, y) = fmaf(scale, frame(x, y), sum(x, y));
  }
};

}  // namespace

FrameSumTask::FrameSumTask(int numStreams, int numFrames, bool average, IFrameSource* queue)
    : numFrames_(numFrames), average_(average), queue_(queue) {
  if (!queue) throw std::invalid_argument("frame sum: the queue is required");
  if (numStreams < 1 || numFrames < 1)
    throw std::invalid_argument(
        SPrintf("frame sum: numStreams and numFrames must be at least 1, got %d and %d",
                numStreams, numFrames));
  const int2 size = queue->GetImageSize();
  sums_.resize(size_t(numStreams));
  for (StreamSum& sum : sums_) AllocateImage(sum.image, size.x, size.y, "frame sum");
}

FrameSumTask::StreamSum& FrameSumTask::SumOf(int streamIndex) {
  if (streamIndex < 0 || streamIndex >= int(sums_.size()))
    throw std::out_of_range(SPrintf("frame sum: no stream %d", streamIndex));
  return sums_[size_t(streamIndex)];
}

bool FrameSumTask::Execute(IComputeTaskManager* tm, int streamIndex) {
  StreamSum& sum = SumOf(streamIndex);
  const device::Stream stream = tm->GetStream(streamIndex);
  sum.image.Clear(stream);

  const int first = tm->GetStreamFrameNumber(streamIndex) - numFrames_ + 1;
  std::vector<const DeviceImage<float>*> held;
  for (int j = 0; j < numFrames_; ++j)
    if (const DeviceImage<float>* frame = first + j >= 0 ? queue_->GetFrame(first + j) : nullptr)
      held.push_back(frame);
  sum.frames = int(held.size());
  if (held.empty()) return true;

  const float scale = average_ ? 1.f / float(held.size()) : 1.f;
  for (const DeviceImage<float>* frame : held) {
    if (frame->width != sum.image.width || frame->height != sum.image.height)
      throw std::logic_error("frame sum: a frame of another size than the queue's");
    CUDA_LambdaKernel2D(sum.image.width, sum.image.height,
                        AddScaledPixel{frame->View(), sum.image.View(), scale}, 0, stream);
    CheckCUDAError(device::GetLastError());
  }
  return true;
}

DeviceImage<float>* FrameSumTask::GetImage(int streamIndex) { return &SumOf(streamIndex).image; }

int FrameSumTask::GetSummedFrameCount(int streamIndex) { return SumOf(streamIndex).frames; }

}  // namespace pinpoint
