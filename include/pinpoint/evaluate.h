/* pinpoint - localizations evaluated against the ground truth of a movie (coordinates as in
 * simulate.h). */
#ifndef PINPOINT_EVALUATE_H
#define PINPOINT_EVALUATE_H

#include "pinpoint/common.h"
#include "pinpoint/simulate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ==== Ground-truth evaluation exports ==== */

/* One localization to evaluate: its frame coordinates and Cramer-Rao bounds (pixels, z unit). */
typedef struct GroundTruthLocalization {
  int32_t frame;
  float x;
  float y;
  float z;
  float crlbX;
  float crlbY;
  float crlbZ;
} GroundTruthLocalization;

/* Optimal: most pairs, then the smallest total distance (exact assignment per frame). Greedy:
 * allowed pairs by increasing distance, each while both ends are still free. */
#define GROUND_TRUTH_MATCH_OPTIMAL 0
#define GROUND_TRUTH_MATCH_GREEDY 1

typedef struct GroundTruthMatchSettings {
  float radius;         /* largest lateral distance of a pair, pixels */
  float axialTolerance; /* largest |dz| of a pair; 0: z not compared */
  int32_t method;       /* GROUND_TRUTH_MATCH_* */
} GroundTruthMatchSettings;

/* Counts and metrics of the matched pairs. RMSEs are over the pairs (lateral: sqrt(mean(dx^2 +
 * dy^2))); meanCrlb* are means of the localizations' bounds, crlbLateral = sqrt(mean(crlbX^2 +
 * crlbY^2)) and crlbAxial = sqrt(mean(crlbZ^2)) the RMSEs an estimator at the bound would reach.
 * Ratios of empty sets are 0, RMSEs and bounds without pairs NaN. */
typedef struct GroundTruthReport {
  int32_t numLocalizations;
  int32_t numTruth;
  int32_t truePositives;
  int32_t falsePositives;
  int32_t falseNegatives;
  float recall;
  float precision;
  float jaccard;
  float rmseLateral;
  float rmseX;
  float rmseY;
  float rmseAxial;
  float meanCrlbX;
  float meanCrlbY;
  float meanCrlbZ;
  float crlbLateral;
  float crlbAxial;
} GroundTruthReport;

/* Matches localizations to the truth frame by frame and fills report. locMatch (numLocs) and
 * truthMatch (numTruth) may be NULL; else they receive the partner's index or -1. Returns the
 * number of pairs, or -1 with a last error for invalid settings or arrays. */
PINPOINT_API int GroundTruth_Evaluate(const GroundTruthLocalization* locs, int numLocs,
                                      const GroundTruthSpot* truth, int numTruth,
                                      const GroundTruthMatchSettings* settings,
                                      GroundTruthReport* report, int32_t* locMatch,
                                      int32_t* truthMatch);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PINPOINT_EVALUATE_H */
