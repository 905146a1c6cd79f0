/* pinpoint - drift estimation and correction of localization tables. */
#ifndef PINPOINT_DRIFT_H
#define PINPOINT_DRIFT_H

#include "pinpoint/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ==== Analysis exports: drift ==== */

/* The most match-and-average rounds the drift estimates take (NearestNeighborDriftEstimate and
 * DriftCorrectionSettings.iterations); more fail with a last error and write nothing. */
#define DRIFT_MAX_ITERATIONS 1000

/* For each frame pair (a, b) of framePairs (numFramePairs int pairs), the shift (dx, dy) carrying
 * the localizations of frame a onto those of frame b: each localization of a, shifted by the
 * current estimate, takes the nearest unmatched localization of b strictly within searchRadius;
 * the estimate becomes the mean displacement, iterations times (fewer when a round leaves the
 * estimate unchanged: the later ones would repeat it). points: numPoints records of (x, y, unused)
 * floats; pointFrames: their frame numbers, ascending and >= 0. drift: numFramePairs (dx, dy)
 * pairs, starting shifts in, estimates out; matchCounts: matches of the last iteration per pair.
 * A pair naming a frame without localizations (negative, or after the last) keeps its shift and
 * gets no matches. Frame numbers out of order or negative, a searchRadius that is not positive and
 * finite, or more than DRIFT_MAX_ITERATIONS iterations: a last error and nothing is written. The
 * reserved arguments are not read. */
PINPOINT_API void NearestNeighborDriftEstimate(const float* points, const int* pointFrames,
                                               int numPoints, float searchRadius,
                                               const int* framePairs, int numFramePairs,
                                               float* drift, int* matchCounts, void* reserved1,
                                               void* reserved2, int iterations);
/* Does nothing. */
PINPOINT_API void CrossCorrelationDriftEstimate(void);

/* Drift correction of a localization table: frames are cut into segments of segmentFrames, the
 * shift between consecutive segments is estimated as above (searchRadius, iterations), summed into
 * a drift curve at the segments' mean frames, smoothed by local quadratic fits over `smoothing`
 * segments (below 4: none), interpolated to every frame (linearly extended at the ends) and offset
 * so that frame 0 has no drift. */
typedef struct DriftCorrectionSettings {
  int32_t segmentFrames;
  float searchRadius;
  int32_t iterations;
  int32_t smoothing;
} DriftCorrectionSettings;
PINPOINT_STATIC_ASSERT(sizeof(DriftCorrectionSettings) == 16,
                       "DriftCorrectionSettings must be 16 bytes");

/* xy: numLocs (x, y) pairs; frames: their frame numbers (>= 0, any order). Writes corrected
 * (numLocs pairs: xy minus the drift of the frame, in frame 0's coordinates), frameDrift
 * (F + 1 (dx, dy) pairs, F the largest frame number) and, when not NULL, segmentDrift (S records
 * of (mean frame, dx, dy)) and matchCounts (S - 1 ints, matches between segments s and s + 1),
 * S = F / segmentFrames + 1. Returns S, or -1 with a last error (nothing written) for an empty
 * table, negative frames, settings out of range (iterations 1 ... DRIFT_MAX_ITERATIONS), or a
 * segment without localizations or without one whose position is finite. */
PINPOINT_API int Drift_Correct(const float* xy, const int32_t* frames, int numLocs,
                               const DriftCorrectionSettings* settings, float* corrected,
                               float* frameDrift, float* segmentDrift, int32_t* matchCounts);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PINPOINT_DRIFT_H */
