/* pinpoint - drift of localization tables: nearest-neighbour shifts between frames, the segment
 * drift correction over them, and drift estimates by cross-correlation, intersection
 * maximisation and fiducials. */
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

/* ==== Drift estimates from the localizations ====
 *
 * Four methods share one call (Drift_Estimate) and one settings record:
 * - DRIFT_METHOD_RCC, redundant cross-correlation: the frames are cut into segments, each segment is
 *   rendered as a histogram image (pixelSize), every pair of segments is cross-correlated (FFTs),
 *   the correlation peak is located to a fraction of a pixel (a 2D Gaussian fitted to the
 *   logarithm of the 5 x 5 values around the maximum), the over-determined pairwise shifts are
 *   solved by least squares, pairs whose residual exceeds maxResidual are dropped (as long as
 *   every segment stays linked) and the system is solved again.
 * - DRIFT_METHOD_AIM, intersection maximisation: each segment in turn is shifted over a window of
 *   +-searchWindow around the previous segment's shift, counting its localizations that coincide
 *   with one of the first segment's within `radius`; from the shift with the most coincidences
 *   the shift is refined to a fraction of the radius by maximising the coincidences weighted by
 *   1 - d^2 / radius^2 (read from a field of the reference sampled at half-radius nodes); then
 *   every segment again against all other segments, corrected.
 * - DRIFT_METHOD_FIDUCIALS: persistent spots (picked positions, or found: localizations within
 *   `radius` of a place in at least minFrameFraction of the frames), followed frame by frame; the
 *   drift is their mean trajectory relative to their mean positions, smoothed by local quadratic
 *   fits over smoothingFrames frames.
 * - DRIFT_METHOD_NEAREST_NEIGHBOR: the shifts between consecutive segments by nearest-neighbour
 *   matching within `radius` (iterations rounds), summed and smoothed over smoothingSegments (as
 *   Drift_Correct).
 * RCC and AIM place each segment's drift at the mean frame of its localizations and interpolate
 * every frame by a natural cubic spline through them (linear beyond the first and last).
 * Every method's drift is offset so that frame 0 has none: subtracting a frame's drift puts its
 * localizations into frame 0's coordinates. Lengths are in the units of x and y (camera pixels in
 * pinpoint's tables); z drift is measured by the fiducial method only.
 */

typedef enum DriftMethod {
  DRIFT_METHOD_RCC = 0,
  DRIFT_METHOD_AIM = 1,
  DRIFT_METHOD_FIDUCIALS = 2,
  DRIFT_METHOD_NEAREST_NEIGHBOR = 3
} DriftMethod;

/* The fewest localizations a segment must hold for RCC, AIM and nearest-neighbour drift. */
#define DRIFT_MIN_SEGMENT_LOCALIZATIONS 20

typedef struct DriftSettings {
  int32_t method;           /* DriftMethod */
  int32_t segmentFrames;    /* frames per segment (rcc, aim, nn); 0: a tenth of the frames */
  float pixelSize;          /* rcc: histogram pixel */
  float maxDrift;           /* rcc: largest shift between two segments that is searched */
  float maxResidual;        /* rcc: pairs with a larger residual are dropped; 0: 3 x the median */
  float searchWindow;       /* aim: largest shift between consecutive segments */
  float radius;             /* aim: coincidence radius; fiducials: spot radius; nn: search radius */
  float minFrameFraction;   /* fiducials: fraction of the frames a spot is present in, (0, 1] */
  int32_t smoothingFrames;  /* fiducials: frames per local quadratic fit (below 4: none) */
  int32_t iterations;       /* nn: match-and-average rounds, 1 ... DRIFT_MAX_ITERATIONS */
  int32_t smoothingSegments;/* nn: segments per local quadratic fit (below 4: none) */
} DriftSettings;
PINPOINT_STATIC_ASSERT(sizeof(DriftSettings) == 44, "DriftSettings must be 44 bytes");

/* What an estimate used. */
typedef struct DriftSummary {
  int32_t segments;     /* segments (rcc, aim, nn); 0 for fiducials */
  int32_t pairs;        /* rcc: segment pairs kept in the final solution */
  int32_t pairsDropped; /* rcc: pairs dropped for their residual */
  int32_t fiducials;    /* fiducials followed */
} DriftSummary;

/* The defaults of `method` for localizations in camera pixels of ~100 nm: segments of a tenth of
 * the frames, rcc pixelSize 0.2, maxDrift 10, maxResidual 0 (automatic), aim searchWindow 1,
 * radius 0.2 (aim) / 1 (fiducials) / 1 (nn), minFrameFraction 0.8, smoothingFrames 50,
 * iterations 10, smoothingSegments 5. Returns 1; an unknown method or a NULL record: 0 and a
 * last error. */
PINPOINT_API int Drift_DefaultSettings(int method, DriftSettings* settings);

/* The drift of every frame 0 ... numFrames - 1 of count localizations (x, y; z or NULL; frame,
 * 0 <= frame < numFrames, any order). drift: numFrames records of (dx, dy) or, with z,
 * (dx, dy, dz). picked: numPicked (x, y) positions of fiducials (fiducial method; NULL or 0: found
 * automatically). summary may be NULL. Frames after the last localization's keep its drift.
 * Returns 1, or 0 with a last error and nothing written for: bad settings, counts or missing
 * arrays, non-finite positions, frames out of range, a segment with fewer than
 * DRIFT_MIN_SEGMENT_LOCALIZATIONS localizations, z with a method other than fiducials, no
 * fiducial found, or a picked position without a persistent spot. */
PINPOINT_API int Drift_Estimate(const float* x, const float* y, const float* z,
                                const int32_t* frame, int count, const DriftSettings* settings,
                                const float* picked, int numPicked, int numFrames, float* drift,
                                DriftSummary* summary);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PINPOINT_DRIFT_H */
