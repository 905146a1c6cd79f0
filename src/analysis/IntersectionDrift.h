#pragma once
// Drift of segments by intersection maximisation: a segment's shift is the one that makes the most
// of its localizations coincide (within a radius) with localizations of a reference.
//
// Round one: the first segment is the reference; each later segment is searched over a window
// around the previous segment's shift (drift moves little from one segment to the next). Round
// two: every segment against all other segments, corrected by round one's per-frame drift, over a
// window of one radius around its round-one shift.

#include "analysis/DriftSegments.h"
#include "analysis/SegmentDrift.h"
#include "core/Vector.h"

#include <vector>

namespace pinpoint {

struct IntersectionOptions {
  double radius = 0.2;       // coincidence radius, units of x and y
  double searchWindow = 1;   // largest shift between consecutive segments
  int rounds = 2;            // 1: round one's shifts only
  // Half the width, in radii, of the ring of displacements the refinement keeps one by one around
  // the shift it collected them at (those inside it are kept as a count and sums, and it
  // collects again when the shift leaves the ring's cover): a trade of memory for scans that does
  // not change the result.
  double ringMargin = 0.1875;
};

// The shift s maximising the number of displacements within `radius` of s, searched over
// s in centre +- window: first on a grid of radius / 4 steps, then refined to the fixed point of
// s = mean of the displacements within `radius` of s (the maximum of the coincidences weighted
// by 1 - d^2 / radius^2). Raises std::invalid_argument naming `what` when no displacement is
// within the window.
float2 MaximizeIntersection(const std::vector<float2>& displacements, float2 centre, double window,
                            double radius, const char* what);

// At least two segments; options positive and finite.
SegmentDrift IntersectionDrift(const DriftPoints& points, const std::vector<DriftSegment>& segments,
                               const IntersectionOptions& options);

}  // namespace pinpoint
