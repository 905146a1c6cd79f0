#pragma once
// Drift of segments by intersection maximisation: a segment's shift is the one that makes the most
// of its localizations coincide (within a radius) with localizations of a reference.
//
// The coincidences are weighted, 1 - d^2 / radius^2 for a pair at distance d within the radius,
// and taken from the reference's coincidence field (CoincidenceField: the weights sampled on a
// lattice of `pitch` radii, bilinear between its nodes), so that a trial shift costs one lookup
// per localization instead of a visit to each pair.
//
// Round one: the first segment is the reference; each later segment is searched over a window
// around the previous segment's coarse shift (drift moves little from one segment to the next),
// first by counting its pairs on a grid of shifts of a quarter radius (segment after segment),
// then climbing the field from there (every segment at once). Round two:
// every segment against all other segments, corrected by round one's per-frame drift, over a
// window of one radius around its round-one shift: the field at the lattice's shifts, then the
// climb.

#include "analysis/DriftSegments.h"
#include "analysis/SegmentDrift.h"
#include "core/Vector.h"

#include <functional>
#include <utility>
#include <vector>

namespace pinpoint {

struct IntersectionOptions {
  double radius = 0.2;       // coincidence radius, units of x and y
  double searchWindow = 1;   // largest shift between consecutive segments
  int rounds = 2;            // 1: round one's shifts only
  double pitch = 0.5;        // of the coincidence field's lattice, in radii (0.25 to 1)
  // Both rounds' coarse searches take every this many localizations of a segment (in its spatial
  // order, from the start of each run of 4096): they pick the climbs' starts only, and every
  // localization then decides the climb.
  int coarseStride = 4;
  // Round two makes each segment's field of the others from the whole table's: from the segments'
  // own fields kept at once (their sum is the whole) when they fit in this many bytes, otherwise
  // by taking each segment's points out of a copy of the whole (twice the kernels to add).
  double ownFieldBytes = 512.0 * (1 << 20);
};

// The coincidences of a segment at the 3 x 3 shifts (sx + i * step, sy + j * step), i, j in
// {-1, 0, 1}, into out[(j + 1) * 3 + i + 1].
using CoincidenceStencil = std::function<void(double sx, double sy, double step, double* out)>;

// From (sx, sy): fits a quadratic to the stencil's nine values, moves to its maximum (at most one
// step along each axis; towards the best of the nine where the fit has no maximum) and repeats
// until that move is below a tenth of a step along both axes: then the fitted maximum, nearly the
// shift where the coincidences a step either way balance.
float2 ClimbCoincidences(const CoincidenceStencil& stencil, double sx, double sy, double step);

// Round one's coarse search from a list of displacements: the shift, on the grid centre + k *
// radius / 4 within the window, whose disc of one radius holds the most displacements, each
// counted at its nearest grid shift (ties to the shift nearest the centre). Raises
// std::invalid_argument naming `what` when none is within the window.
std::pair<double, double> CoarseIntersection(const std::vector<float2>& displacements, float2 centre,
                                             double window, double radius, const char* what);

// Round two's coarse search: the (kx, ky) of the largest of the values at the lattice shifts
// centre + k * pitch, |k| <= g, stored at [(ky + g) * (2g + 1) + kx + g] (ties to the shift
// nearest the centre). Raises std::invalid_argument naming `what` when none exceeds 1e-3.
std::pair<int, int> BestLatticeShift(const std::vector<double>& values, int g, const char* what);

// At least two segments; options positive and finite.
SegmentDrift IntersectionDrift(const DriftPoints& points, const std::vector<DriftSegment>& segments,
                               const IntersectionOptions& options);

}  // namespace pinpoint
