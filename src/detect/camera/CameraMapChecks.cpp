/*
 * Refuses calibration values that a correction could not use, pixel by pixel for maps or once for
 * a uniform camera, by passing them to the Require functions with a name saying which value it is.
 */
#include "detect/camera/CameraMapChecks.h"

#include "core/ArgumentChecks.h"
#include "core/StringUtil.h"

#include <cmath>
#include <cstddef>

namespace pinpoint {

void CheckCameraMaps(const float* offset, const float* gain, const float* variance, int width,
                     int height) {
  RequireNotNull(offset, "camera calibration: offset");
  RequireNotNull(gain, "camera calibration: gain");
  RequireNotNull(variance, "camera calibration: variance");
  // A side of zero or less gives n = 0, so no pixel is read, though the pointers must still be
  // non-null. Widening before the product keeps 50000 x 50000 from overflowing int.
  const size_t n = size_t(width > 0 ? width : 0) * size_t(height > 0 ? height : 0);
  for (size_t i = 0; i < n; ++i) {
    // The names are formatted only for a pixel that fails.
    if (!std::isfinite(offset[i]))
      RequireFinite(offset[i], SPrintf("camera calibration: offset[%zu]", i).c_str());
    // Zero, negatives and NaN fail the first test; +infinity passes it and is caught by the
    // second.
    if (!(gain[i] > 0) || !std::isfinite(gain[i]))
      RequirePositiveFinite(gain[i], SPrintf("camera calibration: gain[%zu]", i).c_str());
    // Zero passes here, unlike for gain, which the correction divides by.
    if (!(variance[i] >= 0) || !std::isfinite(variance[i]))
      RequireNonNegativeFinite(variance[i], SPrintf("camera calibration: variance[%zu]", i).c_str());
  }
}

void CheckUniformCamera(float offset, float gain, float variance) {
  RequireFinite(offset, "camera calibration: uniform offset");
  RequirePositiveFinite(gain, "camera calibration: uniform gain");
  RequireNonNegativeFinite(variance, "camera calibration: uniform variance");
}

}  // namespace pinpoint
