/*
 * Validates render settings, then derives from them the output size and the plane counts that
 * DrawDensity's buffer must match.
 */
#include "render/RenderFrame.h"

#include "core/ArgumentChecks.h"

#include <cmath>
#include <stdexcept>

namespace pinpoint::render {

RenderFrame FrameOf(const RenderSettings& s) {
  RequireAtLeast(s.width, 1, "width");
  RequireAtLeast(s.height, 1, "height");
  RequirePositiveFinite(s.zoom, "zoom");
  RequireInRange(s.blur, int(RenderBlur_Precision), int(RenderBlur_Histogram), "blur");
  if (s.blur == RenderBlur_Fixed) RequirePositiveFinite(s.sigma, "sigma");
  // Negated so that a NaN percentile, for which both comparisons are false, is refused too.
  if (!(s.percentile > 0 && s.percentile <= 100))
    throw std::invalid_argument(SPrintf("percentile must lie in (0, 100], got %g", s.percentile));
  if (s.colorByZ) {
    RequireFinite(s.zMin, "zMin");
    RequireFinite(s.zMax, "zMax");
  }
  // Rounding up keeps a partly covered last column or row: 101 pixels at zoom 0.5 give 50.5, so
  // 51. The sizes stay doubles until the limit check has passed, since an int could overflow.
  const double width = std::ceil(double(s.width) * s.zoom), height = std::ceil(double(s.height) * s.zoom);
  if (width * height > double(RENDER_MAX_PIXELS))
    throw std::invalid_argument(SPrintf("a %d x %d frame at zoom %g would make an image of %.0f "
                                        "pixels, more than %d; use a smaller zoom",
                                        s.width, s.height, s.zoom, width * height, RENDER_MAX_PIXELS));
  RenderFrame frame;
  frame.width = int(width);
  frame.height = int(height);
  frame.densityPlanes = s.colorByZ ? 4 : 1;
  frame.imageChannels = s.colorByZ ? 3 : 1;
  return frame;
}

}  // namespace pinpoint::render
