#pragma once
// Cuts one roisize x roisize ROI per detected spot out of the frame a stream is processing, and
// optionally out of the numFrames - 1 frames before it, for the localization tasks after it.
//
// Per stream and frame f: the spot list of the detector task (capped at maxSpotsPerFrame, later
// spots in raster order dropped), ROI corners (RoiCorner: centred on the spot, moved into the frame
// as far as the fit can hold the spot), and for every frame of the window f - numFrames + 1 ... f
// (oldest first) the ROI pixels, coordinates clamped into the frame so that pixels outside repeat
// the nearest edge pixel. Execute returns false (the queue
// abandons the frame, with no ROIs for it) when the window reaches before frame 0 or one of its
// frames is no longer held. All buffers are allocated at construction.

#include "core/DeviceVector.h"
#include "core/Vector.h"
#include "detect/roi/ISpotImageSource.h"
#include "detect/SpotDetectorInterfaces.h"
#include "queue/QueueInterfaces.h"

#include <vector>

namespace pinpoint {

class SpotImageExtractorTask : public IComputeTask, public ISpotImageSource {
 public:
  // Throws std::invalid_argument for null sources, numStreams, roisize or numFrames below 1, or a
  // negative maxSpotsPerFrame; DeviceError when an allocation fails.
  SpotImageExtractorTask(int numStreams, IFrameSource* frames, ISpotLocationListSource* spots,
                         int maxSpotsPerFrame, int roisize, int numFrames);

  bool Execute(IComputeTaskManager* tm, int streamIndex) override;
  const char* GetName() override { return "Spot Image Extractor"; }

  int2* GetROIPositions(int streamIndex) override;
  float* GetSpotImages(int& spotCount, int streamIndex) override;
  ISpotLocationListSource* GetSpotListSource() override { return spots_; }
  int GetROISize() override { return roisize_; }
  int GetMaxSpotsPerFrame() override { return maxSpotsPerFrame_; }

 private:
  struct StreamRecord {
    DeviceVector<float> rois;
    DeviceVector<int2> positions;
    int spotCount = 0;
  };
  StreamRecord& RecordOf(int streamIndex);

  IFrameSource* frames_;
  ISpotLocationListSource* spots_;
  int maxSpotsPerFrame_, roisize_, numFrames_;
  int2 frameSize_;
  std::vector<StreamRecord> records_;
};

}  // namespace pinpoint
