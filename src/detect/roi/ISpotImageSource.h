#pragma once
// What the ROI extractor offers the localization tasks of a queue, per stream: the ROIs of the
// stream's current frame and their positions.

#include "core/Vector.h"
#include "detect/SpotDetectorInterfaces.h"

namespace pinpoint {

class ISpotImageSource {
 public:
  // Device array of the ROI corners (frame coordinates of each ROI's top-left pixel), one per spot.
  virtual int2* GetROIPositions(int streamIndex) = 0;
  // Device array of the ROI stack; spotCount receives the number of ROIs in it (at most
  // GetMaxSpotsPerFrame()). Layout: spot, then frame of the window (oldest first), then row, then
  // column.
  virtual float* GetSpotImages(int& spotCount, int streamIndex) = 0;
  virtual ISpotLocationListSource* GetSpotListSource() = 0;
  virtual int GetROISize() = 0;
  virtual int GetMaxSpotsPerFrame() = 0;

 protected:
  ~ISpotImageSource() = default;
};

}  // namespace pinpoint
