#pragma once
// Where a localizer's frames go once its settings are resolved: the host pipeline (chunks of frames
// on the worker pool) or a device queue (frames in flight on its streams). Both take the movie's
// frames as they are (a FramePixelType; each engine applies the camera itself) and hand out every
// fit's row, finished frames in frame order; the localizer applies the row rule.

#include <pinpoint/pinpoint.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "localization/LocalizationRows.h"
#include "localization/LocalizerConfig.h"

namespace pinpoint {

class LocalizationEngine {
 public:
  virtual ~LocalizationEngine() = default;
  // Takes up to n frames of pixelType (numbered on from the frames taken before); wait: all n,
  // waiting for room where the engine bounds its frames in flight. Returns the frames taken.
  virtual int Push(const void* frames, int pixelType, int n, bool wait) = 0;
  // Localizes every frame taken; more may follow.
  virtual void Flush() = 0;
  // The config's camera maps (changed) for the frames taken from now on; called after Flush.
  virtual void CameraChanged() = 0;
  // Appends the rows of the frames finished since the last call, in frame order.
  virtual void Collect(std::vector<LocalizationRow>& rows) = 0;
  virtual int64_t FramesDone() const = 0;
  virtual int64_t SpotsDropped() const = 0;
  virtual int64_t FramesAbandoned() const { return 0; }
  virtual std::string QueueError() const { return {}; }
};

// Pixel values of pixelType (a FramePixelType) as floats, unchanged; throws std::invalid_argument
// for another type.
void CopyAsFloats(const void* pixels, int pixelType, size_t count, float* out);
size_t BytesPerPixel(int pixelType);

// The C layout of a model's records (the same bytes as LocalizationResultOf<Calibration>).
template <typename Calibration>
using RecordOf = std::conditional_t<std::is_same_v<Calibration, float>, EstimationResult4, EstimationResult5>;

// What every engine is made from: the checked settings, the resolved detector and width, how
// records become rows, and the spot limit in force.
struct EngineSetup {
  const LocalizerConfig& config;
  LocalizationSettings resolved;
  RowModel rows;
  int maxSpotsPerFrame;
};

std::unique_ptr<LocalizationEngine> CreateHostEngine(const EngineSetup& setup);
std::unique_ptr<LocalizationEngine> CreateQueueEngine(const EngineSetup& setup);

}  // namespace pinpoint
