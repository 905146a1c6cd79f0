#pragma once
// Drift from fiducials: spots present in most frames (beads, or picked positions), followed frame by
// frame. The drift is their mean trajectory relative to their mean positions, smoothed.
//
// A fiducial is a place with localizations within `radius` of its centre in at least
// minFrameFraction of the frames; in each frame it takes the localization nearest to its centre.
// A second pass takes, in each frame, the localization nearest to the centre moved by the first
// pass's drift (a neighbouring blinking molecule is then less likely to stand in for it). Frames
// where no fiducial is seen get the drift interpolated linearly between their neighbours (held
// before the first and after the last such frame).

#include "analysis/DriftSegments.h"
#include "core/Vector.h"

#include <vector>

namespace pinpoint {

struct FiducialOptions {
  double radius = 1;             // units of x and y: larger than the drift's excursion
  double minFrameFraction = 0.8; // of numFrames
  int smoothingFrames = 50;      // frames per local quadratic fit (below 4: none)
};

// Writes numFrames records of stride floats (dx, dy, and dz when points.z is set and stride is 3),
// offset so that frame 0 has none; returns the number of fiducials followed. picked: positions
// to follow (empty: found automatically). Raises std::invalid_argument when no fiducial is found,
// or when a picked position is not one (naming it and the frames it is present in).
int FiducialDrift(const DriftPoints& points, const std::vector<float2>& picked,
                  const FiducialOptions& options, int stride, float* out);

}  // namespace pinpoint
