/* pinpoint - structured-illumination fits, bounds and on/off tests of spots. */
#ifndef PINPOINT_SILM_H
#define PINPOINT_SILM_H

#include "pinpoint/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ==== SILM estimation exports ==== */

/* Structured illumination: each spot is recorded in numFrames frames of roisize x roisize floats
 * (frame f, pixel (x, y) at (f*roisize + y)*roisize + x; spots one after the other), frame f under
 * pattern (startPatterns[s] + f) mod numPatterns. Parameter vectors are (x, y, I, bg): x, y in ROI
 * pixels, bg the background summed over one cycle of numPatterns frames, per pixel. roipos holds
 * the x, y frame coordinates of each ROI's corner pixel (2 ints per spot). Of params, the fits use
 * every field but the last. A null array the call needs, params with roisize or numPatterns below
 * 1, a negative numFrames or a negative start pattern fail with a last error before anything is
 * written; numspots 0 does nothing. */

/* Fits (x, y, I, bg) to every spot's frames (modulation: numPatterns records per spot) from
 * initialValues or, when NULL, from a Gaussian fit of the summed frames, and the bounds at the
 * estimate; logLikelihood is 0. The summed frames show the emitter with I times the sum of the
 * frames' pattern factors (sin(phi) depth + 1) relint at its position, so the start's intensity is
 * the Gaussian fit's divided by that sum at the fitted position (kept as it is when the sum is not
 * positive and finite): the start holds for relint of any scale, 1 per pattern or adding up to 1
 * over the frames. optimizerTrace (traceBufLen vectors per spot, may be NULL) receives the vector
 * at the start of each iteration. The device path runs when bit 0 of cuda is set. Besides the
 * checks above, a params->sigma that is not positive and finite, a levMarLambda that is not finite
 * or below 0, a maxIterations above PINPOINT_MAX_ITERATIONS, a modulation value (kx, ky, depth,
 * phase, relint) that is not finite or numFrames below 1 fail with a last error before anything is
 * written. */
PINPOINT_API void SILM_ASW_ComputeMLE(const float* imageData, const SILM_Modulation* modulation,
                                      EstimationResult4* results, int numspots, int numFrames,
                                      const int* startPatterns, const SILM_ASW_Params* params,
                                      const float* initialValues, const int* roipos, int cuda,
                                      float* optimizerTrace, int traceBufLen);
/* 4 x 4 Fisher matrices (16 floats per spot) at each theta, the ROI at the frame origin;
 * expectedImages (numFrames*roisize^2 floats per spot) may be NULL. */
PINPOINT_API void SILM_ASW_ComputeFisherMatrix(float* expectedImages, float* fisher,
                                               const SILM_Modulation* modulation,
                                               const float* theta, int numspots, int numFrames,
                                               const int* startPatterns,
                                               const SILM_ASW_Params* params);
/* numPatterns images of width x height floats: the background under pattern i (phase phases[i],
 * angular frequency k, depth) as seen through the Gaussian PSF of width sigma and averaged over
 * each pixel, divided by numPatterns. Patterns i < numPatterns/2 vary along columns, the rest
 * along rows; k = 0 gives the limit k -> 0. */
PINPOINT_API void SILM_ASW_ComputeBackgroundMatrix(float* dst, int numPatterns, int width,
                                                   int height, float sigma, float k, float depth,
                                                   const float* phases);
/* Per spot and frame (outputs at s*numFrames + f): IBg = intensity and background fitted at the
 * spot's position gaussFits[s] (x, y, I, bg of the spot's Gaussian fit), expectedIntensities = the
 * intensity the pattern predicts when the emitter is on, probOnOff = the Gaussian log-likelihoods
 * of the fitted intensity when on and when off, crlbVariance = the intensity variances used for
 * them. modulation: numPatterns records shared by all spots; start patterns must lie in
 * [0, numPatterns). The host path writes each frame's fit through DebugPrintf. */
PINPOINT_API void SILM_ASW_ComputeOnOffProb(const float* images, const SILM_Modulation* modulation,
                                            const float* gaussFits, float* IBg, float* probOnOff,
                                            float* crlbVariance, float* expectedIntensities,
                                            const SILM_ASW_Params* params, int numFrames,
                                            int numspots, const int* startPatterns,
                                            const int* roipos, bool cuda);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PINPOINT_SILM_H */
