#pragma once
// The drift of each segment of a table, and the per-frame drift interpolated from it.

#include "analysis/DriftSegments.h"

#include <vector>

namespace pinpoint {

struct SegmentDrift {
  std::vector<double> dx, dy;  // one per segment: its localizations' mean shift
};

// Per-frame drift (numFrames (dx, dy) pairs into `drift`, or with stride 3 when `stride` is 3,
// dz left as it is) from the segments' drifts at their mean frames by a natural cubic spline,
// continued linearly to the last frame with localizations and held from there, and offset so
// that frame 0 has none.
void WriteFrameDrift(const std::vector<DriftSegment>& segments, const SegmentDrift& drift,
                     int numFrames, int stride, float* out);

}  // namespace pinpoint
