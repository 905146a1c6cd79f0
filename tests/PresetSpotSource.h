#pragma once
// A queue task that hands out preset ROIs per frame number, the way the ROI extractor does after a
// detector: ROI stack (framesPerRoi frames of roisize^2 pixels per spot), corners and scores. Used
// to test the localization tasks on known ROIs. Include from .cu files (it launches device copies).

#include "core/DeviceVector.h"
#include "detect/roi/ISpotImageSource.h"
#include "queue/QueueInterfaces.h"

#include <map>
#include <vector>

namespace pinpoint::testing {

struct PresetFrame {
  std::vector<float> rois;  // spot-major
  std::vector<int2> corners;
  std::vector<float> scores;
};

class PresetSpotSource : public IComputeTask, public ISpotImageSource, public ISpotLocationListSource {
 public:
  PresetSpotSource(int numStreams, int roisize, int maxSpots, std::map<int, PresetFrame> frames,
                   int framesPerRoi = 1)
      : roisize_(roisize), maxSpots_(maxSpots), frames_(std::move(frames)), streams_(size_t(numStreams)) {
    for (Stream& s : streams_) {
      s.rois.Init(size_t(maxSpots) * roisize * roisize * framesPerRoi);
      s.corners.Init(size_t(maxSpots));
      s.scores.Init(size_t(maxSpots));
    }
  }

  // Frames without a preset have no spots.
  bool Execute(IComputeTaskManager* tm, int s) override {
    Stream& stream = streams_[size_t(s)];
    const auto preset = frames_.find(tm->GetStreamFrameNumber(s));
    stream.count = preset == frames_.end() ? 0 : int(preset->second.corners.size());
    if (stream.count == 0) return true;
    const PresetFrame& f = preset->second;
    device::Memcpy(stream.rois.ptr(), f.rois.data(), f.rois.size() * sizeof(float),
                   device::CopyKind::HostToDevice);
    device::Memcpy(stream.corners.ptr(), f.corners.data(), f.corners.size() * sizeof(int2),
                   device::CopyKind::HostToDevice);
    device::Memcpy(stream.scores.ptr(), f.scores.data(), f.scores.size() * sizeof(float),
                   device::CopyKind::HostToDevice);
    return true;
  }

  int2* GetROIPositions(int s) override { return streams_[size_t(s)].corners.ptr(); }
  float* GetSpotImages(int& count, int s) override {
    count = streams_[size_t(s)].count;
    return streams_[size_t(s)].rois.ptr();
  }
  ISpotLocationListSource* GetSpotListSource() override { return this; }
  int GetROISize() override { return roisize_; }
  int GetMaxSpotsPerFrame() override { return maxSpots_; }
  SpotLocationList GetSpotList(int s) override {
    return {streams_[size_t(s)].scores.ptr(), nullptr, streams_[size_t(s)].count};
  }

 private:
  struct Stream {
    DeviceVector<float> rois;
    DeviceVector<int2> corners;
    DeviceVector<float> scores;
    int count = 0;
  };
  int roisize_, maxSpots_;
  std::map<int, PresetFrame> frames_;
  std::vector<Stream> streams_;
};

}  // namespace pinpoint::testing
