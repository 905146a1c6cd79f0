#pragma once
// The last task of the structured-illumination queue: every spot detected in the window average,
// with its ROIs cut out of each frame of the window, is fitted with the structured-illumination
// model (SilmSpotEstimate.h), and the frame's records are stored under its frame number.
//
// Frame n closes the window n - F + 1 ... n (F = frameWindow). Its frame f (0 the oldest) is
// fitted with modulation record (n mod numPatterns + f) mod numPatterns, the same records for
// every spot. Records whose iterations are 0 (a frame of the window dimmer than
// minFrameIntensity, a first step that failed, maxIterations <= 0) are left out; the others keep
// the spot order. A frame without spots gets an empty entry.
//
// Two forms give the same records. The device form runs one device thread per spot on the frame's
// stream and downloads the records behind it. The host form downloads the ROIs, corners and
// scores on the stream and, once the stream is done, fits the spots on host threads.

#include "core/DeviceVector.h"
#include "core/EstimationResult.h"
#include "core/PinnedArray.h"
#include "core/Vector.h"
#include "detect/roi/ISpotImageSource.h"
#include "queue/QueueInterfaces.h"
#include "queue/ResultContainer.h"
#include "silm/SilmModel.h"

#include <vector>

namespace pinpoint {

class SILM_EstimationTask : public IComputeTask {
 public:
  using Result = EstimationResult<Vector<float, 4>>;
  enum class Form { Device, Host };

  // Buffers for source->GetMaxSpotsPerFrame() spots per stream of `config`. Throws
  // std::invalid_argument for a null source or container, a configuration without streams or
  // with a window below 1, params whose roisize differs from the source's or whose numPatterns is
  // below 1, or a modulation table without numPatterns records; DeviceError when a device
  // allocation fails.
  SILM_EstimationTask(const ImageQueueConfig& config, ISpotImageSource* source,
                      const SILM_ASW_Params& params, float minFrameIntensity,
                      ResultContainer<Result>* results, std::vector<SILM_Modulation> modulation,
                      Form form = Form::Device);

  bool Execute(IComputeTaskManager* tm, int streamIndex) override;
  bool Finish(IComputeTaskManager* tm, int streamIndex) override;
  const char* GetName() override { return "2D SILM Estimator"; }

 private:
  struct StreamRecord {
    int spotCount = 0;
    int startPattern = 0;
    PinnedArray<Result> hostResults;
    // Device form: the per-spot buffers on the device.
    DeviceVector<Result> deviceResults;
    DeviceVector<float> summed, psf;
    DeviceVector<Vector<float, 2>> frameFits;
    // Host form: the frame's inputs downloaded, and the per-spot buffers on the host.
    PinnedArray<float> rois, scores;
    PinnedArray<int2> roiPositions;
    std::vector<float> hostSummed, hostPsf;
    std::vector<Vector<float, 2>> hostFrameFits;
  };
  StreamRecord& RecordOf(int streamIndex);
  void ExecuteOnDevice(StreamRecord& record, const float* rois, int streamIndex,
                       device::Stream stream);
  void DownloadInputs(StreamRecord& record, const float* rois, int streamIndex,
                      device::Stream stream);
  void FitOnHost(StreamRecord& record);

  SILM_ASW_Params params_;
  ResultContainer<Result>* results_;
  ISpotImageSource* source_;
  int maxSpotsPerFrame_;
  int numFrames_;
  float minFrameIntensity_;
  Form form_;
  std::vector<SILM_Modulation> hostPatterns_;
  DeviceVector<SILM_Modulation> devicePatterns_;
  std::vector<StreamRecord> streams_;
};

}  // namespace pinpoint
