#pragma once
// The spot detection of one frame as row loops on the host worker pool: the host form of the
// detector, and the form the emulated device runs on its streams.
//
// It computes what the per-pixel form computes (PerPixelDetection.h), to the bit, without whole
// intermediate images: the frame is cut into bands of rows, one per pool task, and each band
// streams its rows through every step at once - both box filters along x, both along y with the
// subtraction, the maximum filter along x and then along y with the spot test - keeping only the
// few rows each window needs, which stay in the cache. A band recomputes the window rows it shares
// with its neighbours; one thread gets one band.

#include "core/DeviceImage.h"
#include "detect/SpotDetectorSteps.h"

#include <pinpoint/pinpoint.h>

namespace pinpoint::detection {

// Writes the spots of `frame` (pixel index y * width + x, and the maximum-filter value there) in
// raster order to the front of `indices` and `intensities`, each of room for width x height
// entries, and returns their number. Entries behind the spots are left as they were, or hold
// values of the work in progress. The configuration must be valid (ValidateSpotDetectorConfig).
// Pixels within `border` of the edges hold no spot (SpotDetectorSteps.h).
int DetectInRows(const PitchedImage<float>& frame, const SpotDetectorConfig& config,
                 SpotBorder border, int* indices, float* intensities);

// The same with the frame cut into `bands` bands (at least 1) instead of one per pool thread; the
// spots do not depend on the number.
int DetectInRows(const PitchedImage<float>& frame, const SpotDetectorConfig& config,
                 SpotBorder border, int* indices, float* intensities, int bands);

}  // namespace pinpoint::detection
