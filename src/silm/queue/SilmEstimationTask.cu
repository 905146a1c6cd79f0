#include "silm/queue/SilmEstimationTask.h"

#include "core/DeviceError.h"
#include "core/Dispatch.h"
#include "core/StringUtil.h"
#include "silm/queue/SilmSpotEstimate.h"

#include <stdexcept>
#include <utility>

namespace pinpoint {
namespace {

template <typename T>
void RequirePinned(const PinnedArray<T>& array, const char* what) {
  // A missing copy target would make every frame's download write through a null pointer.
  if (array.size > 0 && !array.data)
    throw std::runtime_error(
        SPrintf("SILM_EstimationTask: page-locked allocation of %d %s failed", array.size, what));
}

void Download(void* dst, const void* src, size_t bytes, device::Stream stream) {
  CheckCUDAError(device::MemcpyAsync(dst, src, bytes, device::CopyKind::DeviceToHost, stream));
}

}  // namespace

SILM_EstimationTask::SILM_EstimationTask(const ImageQueueConfig& config,
                                         ISpotImageSource* source, const SILM_ASW_Params& params,
                                         float minFrameIntensity, ResultContainer<Result>* results,
                                         std::vector<SILM_Modulation> modulation, Form form)
    : params_(params),
      results_(results),
      source_(source),
      maxSpotsPerFrame_(0),
      numFrames_(config.frameWindow),
      minFrameIntensity_(minFrameIntensity),
      form_(form),
      hostPatterns_(std::move(modulation)) {
  if (!source || !results)
    throw std::invalid_argument("SILM_EstimationTask: spot source and result container are needed");
  if (config.numStreams < 1 || config.frameWindow < 1)
    throw std::invalid_argument(SPrintf("SILM_EstimationTask: %d streams and a window of %d frames",
                                        config.numStreams, config.frameWindow));
  if (params.numPatterns < 1)
    throw std::invalid_argument(
        SPrintf("SILM_EstimationTask: numPatterns must be at least 1, got %d", params.numPatterns));
  if (int(hostPatterns_.size()) != params.numPatterns)
    throw std::invalid_argument(SPrintf("SILM_EstimationTask: %d modulation records for %d patterns",
                                        int(hostPatterns_.size()), params.numPatterns));
  if (params.roisize != source->GetROISize())
    throw std::invalid_argument(SPrintf("SILM_EstimationTask: roisize %d, the spot source cuts %d",
                                        params.roisize, source->GetROISize()));
  maxSpotsPerFrame_ = source->GetMaxSpotsPerFrame();
  const size_t spots = size_t(maxSpotsPerFrame_), pixels = size_t(params.roisize) * params.roisize;
  const size_t frames = size_t(numFrames_);
  if (form_ == Form::Device) devicePatterns_ = DeviceVector<SILM_Modulation>(hostPatterns_);
  streams_.resize(size_t(config.numStreams));
  for (StreamRecord& r : streams_) {
    r.hostResults.Init(maxSpotsPerFrame_);
    RequirePinned(r.hostResults, "results");
    if (form_ == Form::Device) {
      r.deviceResults.Init(spots);
      r.summed.Init(spots * pixels);
      r.psf.Init(spots * pixels);
      r.frameFits.Init(spots * frames);
    } else {
      r.rois.Init(int(spots * frames * pixels));
      r.scores.Init(maxSpotsPerFrame_);
      r.roiPositions.Init(maxSpotsPerFrame_);
      RequirePinned(r.rois, "ROI pixels");
      RequirePinned(r.scores, "scores");
      RequirePinned(r.roiPositions, "ROI corners");
      r.hostSummed.resize(spots * pixels);
      r.hostPsf.resize(spots * pixels);
      r.hostFrameFits.resize(spots * frames);
    }
  }
}

SILM_EstimationTask::StreamRecord& SILM_EstimationTask::RecordOf(int streamIndex) {
  if (streamIndex < 0 || streamIndex >= int(streams_.size()))
    throw std::out_of_range(SPrintf("SILM_EstimationTask: no stream %d", streamIndex));
  return streams_[size_t(streamIndex)];
}

bool SILM_EstimationTask::Execute(IComputeTaskManager* tm, int streamIndex) {
  StreamRecord& record = RecordOf(streamIndex);
  int count = 0;
  const float* rois = source_->GetSpotImages(count, streamIndex);
  record.spotCount = count;
  const int P = params_.numPatterns;
  record.startPattern = (tm->GetStreamFrameNumber(streamIndex) % P + P) % P;
  if (count == 0) return true;
  const device::Stream stream = tm->GetStream(streamIndex);
  if (form_ == Form::Device)
    ExecuteOnDevice(record, rois, streamIndex, stream);
  else
    DownloadInputs(record, rois, streamIndex, stream);
  return true;
}

void SILM_EstimationTask::ExecuteOnDevice(StreamRecord& record, const float* rois, int streamIndex,
                                          device::Stream stream) {
  const SilmSpotEstimate body{params_,
                              numFrames_,
                              record.startPattern,
                              minFrameIntensity_,
                              rois,
                              source_->GetROIPositions(streamIndex),
                              source_->GetSpotListSource()->GetSpotList(streamIndex).intensities,
                              devicePatterns_.ptr(),
                              record.summed.ptr(),
                              record.psf.ptr(),
                              record.frameFits.ptr(),
                              record.deviceResults.ptr()};
  CUDA_LambdaKernel(record.spotCount, body, 0, stream);
  // A launch that failed would otherwise leave last frame's records to be stored as this frame's;
  // the exception abandons the frame and becomes the queue's error.
  CheckCUDAError(device::GetLastError());
  // Only the frame's records come back, not the room for maxSpotsPerFrame.
  Download(record.hostResults.data, record.deviceResults.ptr(), size_t(record.spotCount) * sizeof(Result), stream);
}

void SILM_EstimationTask::DownloadInputs(StreamRecord& record, const float* rois,
                                         int streamIndex, device::Stream stream) {
  const size_t count = size_t(record.spotCount);
  const size_t pixels = size_t(params_.roisize) * params_.roisize;
  Download(record.rois.data, rois, count * size_t(numFrames_) * pixels * sizeof(float), stream);
  Download(record.roiPositions.data, source_->GetROIPositions(streamIndex), count * sizeof(int2),
           stream);
  Download(record.scores.data, source_->GetSpotListSource()->GetSpotList(streamIndex).intensities,
           count * sizeof(float), stream);
}

void SILM_EstimationTask::FitOnHost(StreamRecord& record) {
  const SilmSpotEstimate body{params_,
                              numFrames_,
                              record.startPattern,
                              minFrameIntensity_,
                              record.rois.data,
                              record.roiPositions.data,
                              record.scores.data,
                              hostPatterns_.data(),
                              record.hostSummed.data(),
                              record.hostPsf.data(),
                              record.hostFrameFits.data(),
                              record.hostResults.data};
  Kernel1D(record.spotCount, false, body);
}

bool SILM_EstimationTask::Finish(IComputeTaskManager* tm, int streamIndex) {
  StreamRecord& record = RecordOf(streamIndex);
  if (form_ == Form::Host) FitOnHost(record);
  std::vector<Result> stored;
  stored.reserve(size_t(record.spotCount));
  for (int i = 0; i < record.spotCount; ++i)
    if (record.hostResults[i].iterations != 0) stored.push_back(record.hostResults[i]);
  results_->SetResults(tm->GetStreamFrameNumber(streamIndex), std::move(stored));
  return true;
}

}  // namespace pinpoint
