#include "localization/SimpleLocalizationTask.h"

#include "core/DeviceError.h"
#include "core/Dispatch.h"
#include "core/StringUtil.h"
#include "localization/LocalizationFit.h"

#include <stdexcept>

namespace pinpoint {

template <typename Calibration>
SimpleLocalizationTask<Calibration>::SimpleLocalizationTask(int numStreams,
                                                            const Calibration& calibration,
                                                            ISpotImageSource* source,
                                                            ResultContainer<Result>* results)
    : results_(results), source_(source), maxSpotsPerFrame_(0), calibration_(calibration) {
  if (!source || !results)
    throw std::invalid_argument("SimpleLocalizationTask: spot source and result container are needed");
  if (numStreams < 1)
    throw std::invalid_argument(SPrintf("SimpleLocalizationTask: %d streams", numStreams));
  maxSpotsPerFrame_ = source->GetMaxSpotsPerFrame();
  streams_.resize(size_t(numStreams));
  for (StreamBuffers& s : streams_) {
    s.device.Init(size_t(maxSpotsPerFrame_));
    s.host.Init(maxSpotsPerFrame_);
    // A missing copy target would make every frame's download write through a null pointer.
    if (maxSpotsPerFrame_ > 0 && !s.host.data)
      throw std::runtime_error(SPrintf("SimpleLocalizationTask: page-locked allocation of %d results failed",
                                       maxSpotsPerFrame_));
  }
}

template <typename Calibration>
bool SimpleLocalizationTask<Calibration>::Execute(IComputeTaskManager* tm, int streamIndex) {
  StreamBuffers& buffers = streams_.at(size_t(streamIndex));
  int count = 0;
  const float* rois = source_->GetSpotImages(count, streamIndex);
  buffers.spotCount = count;
  if (count == 0) return true;
  const float* scores = source_->GetSpotListSource()->GetSpotList(streamIndex).intensities;
  const device::Stream stream = tm->GetStream(streamIndex);
  CUDA_LambdaKernel(count,
                    FitSpot<Calibration>{calibration_, source_->GetROISize(), rois,
                                         source_->GetROIPositions(streamIndex), scores,
                                         buffers.device.ptr()},
                    0, stream);
  CheckCUDAError(device::GetLastError());
  // Only the frame's records come back: the buffers have room for maxSpotsPerFrame, which without
  // a limit is tens of thousands of records, copied for a frame of some fifty spots.
  CheckCUDAError(device::MemcpyAsync(buffers.host.data, buffers.device.ptr(), size_t(count) * sizeof(Result),
                                     device::CopyKind::DeviceToHost, stream));
  return true;
}

template <typename Calibration>
bool SimpleLocalizationTask<Calibration>::Finish(IComputeTaskManager* tm, int streamIndex) {
  const StreamBuffers& buffers = streams_.at(size_t(streamIndex));
  std::vector<Result> records(buffers.host.data, buffers.host.data + buffers.spotCount);
  results_->SetResults(tm->GetStreamFrameNumber(streamIndex), std::move(records));
  return true;
}

template class SimpleLocalizationTask<float>;
template class SimpleLocalizationTask<Gauss3D_Calibration>;
template class SimpleLocalizationTask<FreeWidth>;
template class SimpleLocalizationTask<SplineCalibration>;

}  // namespace pinpoint
