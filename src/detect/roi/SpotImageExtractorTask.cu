// ROI extraction from the frames held by the queue.

#include "detect/roi/SpotImageExtractorTask.h"

#include "core/DeviceError.h"
#include "core/Dispatch.h"
#include "core/StringUtil.h"
#include "detect/roi/RoiExtraction.h"

#include <algorithm>
#include <stdexcept>

namespace pinpoint {

SpotImageExtractorTask::SpotImageExtractorTask(int numStreams, IFrameSource* frames,
                                               ISpotLocationListSource* spots,
                                               int maxSpotsPerFrame, int roisize, int numFrames)
    : frames_(frames),
      spots_(spots),
      maxSpotsPerFrame_(maxSpotsPerFrame),
      roisize_(roisize),
      numFrames_(numFrames) {
  if (!frames || !spots)
    throw std::invalid_argument("spot image extractor: the frame and spot sources are required");
  if (numStreams < 1 || roisize < 1 || numFrames < 1 || maxSpotsPerFrame < 0)
    throw std::invalid_argument(
        SPrintf("spot image extractor: needs numStreams, roisize and numFrames of at least 1 and "
                "maxSpotsPerFrame of at least 0, got %d, %d, %d and %d",
                numStreams, roisize, numFrames, maxSpotsPerFrame));
  frameSize_ = frames->GetImageSize();
  records_.resize(size_t(numStreams));
  for (StreamRecord& record : records_) {
    record.rois.Init(size_t(maxSpotsPerFrame) * size_t(roisize) * size_t(roisize) *
                     size_t(numFrames));
    record.positions.Init(size_t(maxSpotsPerFrame));
  }
}

SpotImageExtractorTask::StreamRecord& SpotImageExtractorTask::RecordOf(int streamIndex) {
  if (streamIndex < 0 || streamIndex >= int(records_.size()))
    throw std::out_of_range(SPrintf("spot image extractor: no stream %d", streamIndex));
  return records_[size_t(streamIndex)];
}

bool SpotImageExtractorTask::Execute(IComputeTaskManager* tm, int streamIndex) {
  StreamRecord& record = RecordOf(streamIndex);
  record.spotCount = 0;
  const SpotLocationList list = spots_->GetSpotList(streamIndex);
  if (list.count == 0) return true;

  const int first = tm->GetStreamFrameNumber(streamIndex) - numFrames_ + 1;
  if (first < 0) return false;
  const int count = std::min(list.count, maxSpotsPerFrame_);
  if (count == 0) return true;

  const device::Stream stream = tm->GetStream(streamIndex);
  CUDA_LambdaKernel(count, RoiCorner{list.indices, record.positions.ptr(), frameSize_.x, frameSize_.y, roisize_},
                    0, stream);
  CheckCUDAError(device::GetLastError());
  for (int j = 0; j < numFrames_; ++j) {
    const DeviceImage<float>* frame = frames_->GetFrame(first + j);
    if (!frame) return false;
    CUDA_LambdaKernel3D(roisize_, roisize_, count,
                        CopyRoiPixel{frame->View(), record.positions.ptr(), record.rois.ptr(),
                                     roisize_, numFrames_, j},
                        0, stream);
    CheckCUDAError(device::GetLastError());
  }
  record.spotCount = count;
  return true;
}

int2* SpotImageExtractorTask::GetROIPositions(int streamIndex) {
  return RecordOf(streamIndex).positions.ptr();
}

float* SpotImageExtractorTask::GetSpotImages(int& spotCount, int streamIndex) {
  StreamRecord& record = RecordOf(streamIndex);
  spotCount = record.spotCount;
  return record.rois.ptr();
}

}  // namespace pinpoint
