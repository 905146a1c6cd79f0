#pragma once
// The movie localizer behind the Localizer_* exports: frames in, rows in the one table layout out.
// Until the settings are resolved (the PSF width measured, the threshold taken from the noise) the
// first frames wait here; then an engine (the host pipeline or a device queue) localizes them and
// every later frame, and the rows that pass the row rule (all of them with keepAll) wait here in
// frame order until they are taken.

#include <pinpoint/pinpoint.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "localization/LocalizationEngine.h"
#include "localization/LocalizerConfig.h"

namespace pinpoint {

class Localizer {
 public:
  // Throws std::invalid_argument naming the field for settings it cannot run.
  explicit Localizer(const LocalizerSettings& settings);
  ~Localizer();
  Localizer(const Localizer&) = delete;
  Localizer& operator=(const Localizer&) = delete;

  // numFrames frames of pixelType (a FramePixelType); see Localizer_PushFrames. Returns the frames
  // taken. Throws std::invalid_argument, before taking any, for a non-finite pixel.
  int Push(const void* pixels, int pixelType, int numFrames, bool wait);
  void Flush();
  // Throws std::invalid_argument, keeping the maps in force, for maps it cannot use.
  void SetCameraMaps(const float* offset, const float* gain, const float* variance);
  int TakeRows(LocalizationRow* rows, int maxRows);
  LocalizerSummary Summary() const;
  std::string QueueError() const;
  // How the settings were resolved where that needs saying ("" when nothing does).
  std::string Note() const;

 private:
  // Throws naming the frame and pixel for a float frame with a NaN or infinite pixel.
  void CheckFinite(const void* pixels, int pixelType, int numFrames) const;
  void Resolve();
  void CollectRows();

  LocalizerConfig config_;  // its camera maps change with SetCameraMaps
  std::vector<float> early_;   // frames pushed before the settings were resolved
  std::unique_ptr<LocalizationEngine> engine_;
  LocalizationSettings resolved_{};
  int thresholdFrames_ = 0;
  int maxSpotsPerFrame_ = 0;
  std::deque<LocalizationRow> ready_;
  std::vector<LocalizationRow> collected_;
  int64_t pushed_ = 0, kept_ = 0, fitsDropped_ = 0;
  std::string note_;
};

}  // namespace pinpoint
