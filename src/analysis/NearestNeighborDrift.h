#pragma once
// Drift between frames of a localization table by nearest-neighbour matching.
//
// For each frame pair (a, b), every localization of frame a (shifted by the current estimate) is
// matched to the nearest not yet matched localization of frame b strictly within searchRadius; the
// estimate becomes the mean displacement of the matches, and this repeats `iterations` times.
// Pairs run in parallel on host threads.

#include "core/Vector.h"

#include <pinpoint/pinpoint.h>

namespace pinpoint {

// points: numPoints (x, y, unused) records; pointFrames: their frame numbers, ascending and >= 0.
// drift: per pair, the starting shift in and the estimate out; matchCounts: per pair, the matches
// of the last iteration (written only when iterations > 0). A pair naming a frame without
// localizations gets no matches and keeps its shift.
//
// The rounds stop early once a round leaves the shift unchanged (every later round would repeat
// it), so the result is that of `iterations` rounds.
//
// numFramePairs == 0 reads and writes nothing. Negative counts, missing arrays, frame numbers
// that are negative or descend, a searchRadius that is not positive and finite and more than
// DRIFT_MAX_ITERATIONS iterations raise std::invalid_argument before anything is written.
void NearestNeighborDriftEstimate(const Vector<float, 3>* points, const int* pointFrames,
                                  int numPoints, float searchRadius, const int2* framePairs,
                                  int numFramePairs, float2* drift, int* matchCounts,
                                  int iterations);

}  // namespace pinpoint
