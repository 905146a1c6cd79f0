#pragma once
// Drift correction of a localization table: the frames are cut into segments, the shift between
// consecutive segments is estimated by nearest-neighbour matching, the shifts are summed into a
// drift curve at the segments' mean frames, smoothed by local quadratic fits, interpolated to every
// frame (extended linearly before the first and after the last segment) and offset so that frame 0
// has no drift. Subtracting a frame's drift puts its localizations into frame 0's coordinates.

#include "core/Vector.h"

#include <vector>

namespace pinpoint {

struct DriftCorrectionOptions {
  int segmentFrames = 100;  // frames per segment
  float searchRadius = 1;   // matching radius, larger than the drift between consecutive segments
  int iterations = 10;      // match-and-average rounds per segment pair
  int smoothing = 5;        // segments per local quadratic fit; below 4: no smoothing
};

struct DriftCurve {
  std::vector<float2> frameDrift;   // drift of every frame 0 ... max frame
  std::vector<float> segmentFrame;  // mean frame of each segment's localizations
  std::vector<float2> segmentDrift; // the smoothed drift there
  std::vector<int> matchCounts;     // matches between segment s and s + 1
};

// Number of segments a table whose last frame is maxFrame is cut into.
inline int DriftSegmentCount(int maxFrame, int segmentFrames) { return maxFrame / segmentFrames + 1; }

// Raises std::invalid_argument for an empty table, negative frame numbers, options out of range
// (iterations 1 ... DRIFT_MAX_ITERATIONS) and segments without localizations or without one whose
// position is finite.
DriftCurve EstimateDriftCurve(const float2* xy, const int* frames, int numLocs,
                              const DriftCorrectionOptions& options);

}  // namespace pinpoint
