/* pinpoint - the defaults of a localization run: detector, threshold, PSF width, photon frames. */
#ifndef PINPOINT_LOCALIZE_H
#define PINPOINT_LOCALIZE_H

#include "pinpoint/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ==== Localization defaults ==== */

/* The settings the command-line tool and the Python package use when the caller gives none, and the
 * status of a queue's fit records. */

/* Detector settings for spots of width sigma (pixels): box filters of about 2 sigma (at least 3)
 * and 7 sigma (at least two pixels wider), a maximum filter of about 4 sigma (at least 3), all odd;
 * roisize 0 takes 2 * round(2.5 sigma) + 1, at least 7. minIntensity is 0 and maxIntensity
 * +inf: set the threshold with Localize_SuggestThreshold. Invalid arguments leave config untouched. */
PINPOINT_API void Localize_DefaultDetectorConfig(float sigma, int roisize, SpotDetectorConfig* config);
/* A detection threshold (minIntensity, photons) from a frame's own noise: six standard deviations
 * of the difference of config's box filters on a flat background whose per-pixel noise is the root
 * mean square difference of neighbouring pixels (differences beyond six times their median left
 * out, so spots barely count), in counts divided by gain (counts per photon). Returns 0 with a last
 * error for invalid arguments. */
PINPOINT_API float Localize_SuggestThreshold(const float* frame, int width, int height, float gain,
                                             const SpotDetectorConfig* config);
/* FitStatus of queue records from what a record shows, for callers of the IPQ_* queues, whose fixed
 * records do not carry the fit's own status (the localizer's rows do): the model is guessed from
 * the record's size (recordBytes 68: the 2D model, 80: the 3D model; roisize and maxIterations of
 * the queue); non-finite estimate, a position (or z) on (within 1e-3 of) its limit, or
 * maxIterations steps taken; otherwise converged. A fit that ended on a singular system cannot be
 * told from its record and reports as converged, with +inf bounds. */
PINPOINT_API void Localize_ClassifyResults(const void* records, int count, int recordBytes,
                                           int roisize, int maxIterations, int32_t* status);
/* Widths (pixels) of the astigmatic model at z. */
PINPOINT_API void Localize_Gauss3DWidths(const Gauss3D_Calibration* calibration, float z,
                                         float* sigmaX, float* sigmaY);

/* The PSF width sigma (pixels) of a movie, measured from its brightest spots: the spots of each of
 * the numFrames frames (width x height floats each, in photons: offset subtracted, divided by the
 * gain) are detected with *detector; the maxSpots with the highest detector scores over all frames
 * are fitted with the free-width Gaussian (x, y, I, bg, sigma; see Gauss_CreatePSF_XYIBgSigmaFit),
 * each from its ROI's centroid, edge background and second-moment width; *sigmaOut receives the
 * median width of the fits that converged (a fit held on a position or width bound, or out of its
 * 100 iterations, does not count). Returns the number of fits in that median. detector->roisize
 * must be at least 7 and should hold about 2.5 sigma on each side of the centre pixel. Invalid
 * arguments, no spot detected or no converged fit: -1 with a last error, *sigmaOut untouched. */
PINPOINT_API int Localize_MeasureSigma(const float* frames, int numFrames, int width, int height,
                                       const SpotDetectorConfig* detector, int maxSpots,
                                       float* sigmaOut);

/* Camera frames in photons per pixel, as the localization queues see them after their camera
 * correction: (counts - offset) / gain. The correction's read-noise term is a constant per pixel
 * and left out: it moves no spot's shape and no noise estimate. pixels: numFrames frames of
 * width x height values of pixelType (FramePixelType), row-major; offset and gain: one value each
 * (perPixel 0) or width x height maps (perPixel 1; any other value is refused), gain in counts per
 * photon, positive and finite; photons: numFrames x width x height floats. Invalid arguments: a
 * last error, photons untouched. */
PINPOINT_API void Localize_FramesToPhotons(const void* pixels, int pixelType, int numFrames,
                                           int width, int height, const float* offset,
                                           const float* gain, int perPixel, float* photons);

/* How the sigma of LocalizationSettings was obtained. */
typedef enum SigmaSource {
  SigmaSource_Given = 0,
  SigmaSource_Measured = 1,
  SigmaSource_Guessed = 2 /* the localizer's: the width could not be measured (see its note) */
} SigmaSource;

/* The first frames a width not given is measured from (Localize_ResolveSettings). */
#define LOCALIZE_SIGMA_FRAMES 20

/* The settings of a localization run. */
typedef struct LocalizationSettings {
  SpotDetectorConfig detector; /* filters, roisize and the threshold (minIntensity) */
  float sigma;                 /* PSF width, pixels */
  int32_t sigmaSource;         /* SigmaSource */
  int32_t sigmaFits;           /* measured: the converged fits its median is taken over; else 0 */
  int32_t sigmaFrames;         /* measured: the frames it was measured from; else 0 */
} LocalizationSettings;

/* The settings of a localization run from the movie's first numFrames photon frames (width x
 * height floats each, see Localize_FramesToPhotons) and what the caller gave:
 * - sigma > 0 is used; sigma 0 is measured with Localize_MeasureSigma from the first
 *   min(numFrames, LOCALIZE_SIGMA_FRAMES) frames: their 200 brightest spots, detected with the default detector for a
 *   width of 1.5 pixels and its threshold suggested on the first frame;
 * - detector NULL: Localize_DefaultDetectorConfig(sigma, roisize); else *detector's filters and
 *   roisize (roisize 0 or the detector's own);
 * - threshold >= 0 is the detector's minIntensity; threshold < 0: Localize_SuggestThreshold on
 *   the first frame with gain 1.
 * Returns 1. Invalid arguments, or a measurement that failed: 0 with a last error, *settings
 * untouched. */
PINPOINT_API int Localize_ResolveSettings(const float* photons, int numFrames, int width, int height,
                                          float sigma, int roisize, float threshold,
                                          const SpotDetectorConfig* detector,
                                          LocalizationSettings* settings);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PINPOINT_LOCALIZE_H */
