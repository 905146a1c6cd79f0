// Validation of detector configurations.

#include "core/StringUtil.h"
#include "detect/SpotDetector.h"

#include <stdexcept>

namespace pinpoint {

// Rejects a configuration by throwing at the first failed test, the three window sizes before
// roisize. A size of 1 passes; the intensity thresholds and sizes larger than a frame are not
// looked at.
void ValidateSpotDetectorConfig(const SpotDetectorConfig& c) {
  if (c.uniformFilter1Size < 1 || c.uniformFilter2Size < 1 || c.maxFilterSize < 1)
    throw std::invalid_argument(
        SPrintf("spot detector: window sizes must be at least 1, got %d, %d and %d",
                c.uniformFilter1Size, c.uniformFilter2Size, c.maxFilterSize));
  if (c.roisize < 1)
    throw std::invalid_argument(
        SPrintf("spot detector: roisize must be at least 1, got %d", c.roisize));
}

}  // namespace pinpoint
