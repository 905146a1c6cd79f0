#pragma once
// The last task of the Gaussian localization queues: fits every ROI the extractor cut for a frame
// by maximum likelihood (the library's one fitting routine, EstimateSpot: the model's own starts,
// 100 iterations, damping 0.1, bounds and log-likelihood), one device thread per spot, and stores
// one record per spot under the frame number in the queue's result container. A frame without
// spots gets an entry with no records.
//
// Record i of a frame: estimate and initialValue in ROI coordinates, crlb, iterations, the ROI's
// corner in the frame (roiPosition; frame position = roiPosition + (x, y) of estimate), the
// detector's value of the spot (score) and the log-likelihood.

#include "core/DeviceVector.h"
#include "core/PinnedArray.h"
#include "detect/roi/ISpotImageSource.h"
#include "localization/LocalizationModels.h"
#include "queue/QueueInterfaces.h"
#include "queue/ResultContainer.h"

#include <vector>

namespace pinpoint {

template <typename Calibration>
class SimpleLocalizationTask : public IComputeTask {
 public:
  using Result = LocalizationResultOf<Calibration>;

  // Buffers for source->GetMaxSpotsPerFrame() records per stream. Throws std::invalid_argument for
  // a null source or container or numStreams below 1, DeviceError when a device allocation fails.
  SimpleLocalizationTask(int numStreams, const Calibration& calibration, ISpotImageSource* source,
                         ResultContainer<Result>* results);

  bool Execute(IComputeTaskManager* tm, int streamIndex) override;
  bool Finish(IComputeTaskManager* tm, int streamIndex) override;
  const char* GetName() override { return "Simple Estimation Task"; }

 private:
  struct StreamBuffers {
    DeviceVector<Result> device;
    PinnedArray<Result> host;
    int spotCount = 0;
  };

  ResultContainer<Result>* results_;
  ISpotImageSource* source_;
  int maxSpotsPerFrame_;
  Calibration calibration_;
  std::vector<StreamBuffers> streams_;
};

extern template class SimpleLocalizationTask<float>;
extern template class SimpleLocalizationTask<Gauss3D_Calibration>;

}  // namespace pinpoint
