/* pinpoint - post-processing of localization tables: linking of blinking events, row filters, the
 * table's precision (NeNA) and resolution (FRC), and the efficiency of an evaluation.
 *
 * Tables are LocalizationRow arrays (positions in pixels). Every function records a last error
 * and returns its neutral value (-1, NaN) on failure, writing nothing (see pinpoint.h).
 */
#ifndef PINPOINT_POSTPROCESS_H
#define PINPOINT_POSTPROCESS_H

#include "pinpoint/localizer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Linking: a localization in frame g joins an event whose last localization is in frame f,
 * 1 <= g - f <= maxDark + 1, when it lies within the radius of the event's current mean position:
 * radius, or (radius 0) 4 sqrt(p^2 + q^2), p the larger lateral CRLB of the localization and q
 * that of the event's mean position so far (4 deviations of their separation). In each frame the allowed pairs are taken by increasing distance, each while both are free;
 * localizations left over start events. An event's row: its first frame; x, y (and z when every
 * localization has a positive crlbZ; else the mean z) weighted by 1 / crlb^2, crlbX/Y/Z the
 * precision of those means (1 / sqrt(sum 1 / crlb^2)); photons summed (crlbPhotons the bound of
 * the sum); bg, sigmaX, sigmaY averaged (crlbBg the bound of the mean); logLikelihood summed;
 * iterations, score and status the largest; roiX, roiY of the first localization. */
typedef struct LinkSettings {
  float radius;    /* pixels; 0: from the precision of each pair */
  int32_t maxDark; /* frames an event may miss between two of its localizations */
} LinkSettings;

/* Links numRows rows into events (room for numRows each: there are never more events than rows):
 * events (LocalizationRow), lengths (last frame - first frame + 1), counts (localizations of the
 * event) and, when not NULL, eventOfRow (numRows: the event of each row). Returns the number of
 * events, or -1 with a last error for a negative or non-finite radius, negative maxDark, rows
 * with a negative frame, a non-finite position, or lateral CRLBs that are not positive and finite
 * (they weigh the means). */
PINPOINT_API int Postprocess_Link(const LocalizationRow* rows, int numRows,
                                  const LinkSettings* settings, LocalizationRow* events,
                                  int32_t* lengths, int32_t* counts, int32_t* eventOfRow);

/* Row filter by an expression over named columns (numColumns arrays of numRows doubles). Names
 * are the caller's column names; lpx, lpy, sx, sy stand for crlb_x, crlb_y, sigma_x, sigma_y when
 * no column has that name. Operators: muparser's (arithmetic, comparisons, && || and its
 * functions) and and / or / not with Python's precedence (not < and < or, all below the
 * comparisons); `not` spans up to the next and/or at its nesting depth. A lone `=` is refused.
 * keep[i] = 1 where the value is nonzero, else 0. Returns the rows kept, or -1 with a last error
 * (keep untouched) for an expression that does not parse, names an unknown column, or reads a
 * column with a value that is not finite. */
PINPOINT_API int Postprocess_FilterExpression(const char* expression, const char* const* columnNames,
                                              const double* const* columns, int numColumns,
                                              int numRows, uint8_t* keep);

/* Row filter by density: keep[i] = 1 when at least minNeighbors other rows lie within radius
 * (pixels, lateral, any frame) of row i. Returns the rows kept, or -1 with a last error. */
PINPOINT_API int Postprocess_FilterDensity(const float* x, const float* y, int numRows,
                                           float radius, int minNeighbors, uint8_t* keep);

/* NeNA precision: each localization takes the nearest localization of the next frame within
 * searchRadius; the normalised histogram h(d) of these distances (bins bins over
 * [0, searchRadius]) is fitted with h(d) = A d / (2 s^2) exp(-d^2 / (4 s^2)) + B d (A, B >= 0):
 * the distance of two localizations of one emitter with per-axis deviation s, plus neighbours of
 * other emitters. */
typedef struct NenaSettings {
  float searchRadius; /* pixels; 0: 8 x the median larger lateral CRLB */
  int32_t bins;       /* 0: pairs / 50, within [20, 200] */
} NenaSettings;

typedef struct NenaResult {
  float precision;       /* s, pixels */
  float pairFraction;    /* A */
  float backgroundSlope; /* B, per pixel^2 */
  float searchRadius;    /* as used */
  int32_t pairs;         /* distances found */
  int32_t bins;          /* histogram bins */
} NenaResult;

/* Fills result and, when not NULL, histogram and model (the fit at the bin centres; each up to
 * capacity values). Returns result->bins, or -1 with a last error for rows with a negative frame
 * or non-finite position, missing CRLBs (searchRadius 0), fewer than 20 distances, or settings
 * out of range. */
PINPOINT_API int Postprocess_Nena(const LocalizationRow* rows, int numRows,
                                  const NenaSettings* settings, NenaResult* result,
                                  float* histogram, float* model, int capacity);

/* Fourier ring correlation of the two halves of a table cut into frame blocks (even blocks and odd
 * blocks of blockFrames frames), each counted into an image of pixelSize pixels (0: half the
 * median larger lateral CRLB, larger when the image side would pass 2048), FRC(q) =
 * Re sum F1 conj F2 / sqrt(sum |F1|^2 sum |F2|^2) per ring of the 2D FFTs, smoothed over a few
 * rings; the resolution is 1 / q where it first falls below 1/7. */
typedef struct FrcSettings {
  float pixelSize;     /* image pixel, table pixels; 0: from the CRLBs */
  int32_t blockFrames; /* 0: 100 */
} FrcSettings;

/* Writes the resolution (table pixels) and, when not NULL, the pixel size used, and up to
 * capacity (frequency in cycles per table pixel, FRC) pairs into curve. Returns the number of
 * rings of the curve, or -1 with a last error for fewer than 2 rows, non-finite positions,
 * negative frames, a half without localizations, an image beyond 2048 pixels a side, or a
 * curve that never crosses 1/7 (or crosses it at once). */
PINPOINT_API int Postprocess_Frc(const LocalizationRow* rows, int numRows,
                                 const FrcSettings* settings, float* resolution, float* pixelSize,
                                 float* curve, int capacity);

/* Efficiency of an evaluation: E = 100 - sqrt((100 - 100 jaccard)^2 + alpha^2 rmse^2), the RMSE
 * in nm, alpha in 1/nm: GROUND_TRUTH_ALPHA_LATERAL for the lateral RMSE, GROUND_TRUTH_ALPHA_AXIAL
 * for the axial one. NaN with a last error for a Jaccard index outside [0, 1] or a negative or
 * non-finite RMSE or alpha. */
#define GROUND_TRUTH_ALPHA_LATERAL 1.0f
#define GROUND_TRUTH_ALPHA_AXIAL 0.5f
PINPOINT_API float GroundTruth_Efficiency(float jaccard, float rmseNm, float alphaPerNm);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PINPOINT_POSTPROCESS_H */
