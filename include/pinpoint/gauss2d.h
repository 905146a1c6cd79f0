/* pinpoint - stateless batch functions of the symmetric 2D Gaussian. */
#ifndef PINPOINT_GAUSS2D_H
#define PINPOINT_GAUSS2D_H

#include "pinpoint/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ==== Gauss2D batch exports ==== */

/* Stateless batch functions of the symmetric 2D Gaussian of width sigma (pixels). Images are
 * numspots ROIs of roisize x roisize floats (pixel y*roisize + x); parameter vectors are float
 * arrays of (x, y, I, bg), (I, bg) or (x, y) per spot. cuda: run on the device (buffers stay host
 * memory). A null buffer that the call needs, a negative roisize or one above 46340 (roisize^2
 * pixels must fit in an int) fails with a last error. */

/* Fits (x, y, I, bg) to every ROI, from initial (NULL: the centroid start) with up to maxIterations
 * damped Newton steps, and the bounds at the estimate; logLikelihood is 0. traces (numspots *
 * traceBufLen vectors, may be NULL) receive the vector at the start of each iteration; records not
 * reached keep their contents. */
PINPOINT_API void Gauss2D_ComputeMLE(const float* images, EstimationResult4* results, int numspots,
                                     const float* initial, float sigma, int roisize,
                                     int maxIterations, float levMarLambda, bool cuda,
                                     float* traces, int traceBufLen);
/* Gauss2D_ComputeMLE that also writes how each fit ended: status receives numspots FitStatus
 * values (converged, singular, iteration limit, at a coordinate limit, non-finite), classified as
 * PSF_ComputeMLEResults classifies its fits. A null status fails like a null results. */
PINPOINT_API void Gauss2D_ComputeMLEStatus(const float* images, EstimationResult4* results,
                                           int32_t* status, int numspots, const float* initial,
                                           float sigma, int roisize, int maxIterations,
                                           float levMarLambda, bool cuda, float* traces,
                                           int traceBufLen);
/* 4 x 4 Fisher matrices (numspots * 16 floats) at each theta; expectedImages may be NULL. */
PINPOINT_API void Gauss2D_ComputeFisherMatrix(float* expectedImages, float* fisher,
                                              const float* theta, int numspots, float sigma,
                                              int roisize);
/* Adds spots (x, y, sigmaX, sigmaY, intensity: 5 floats each) into a width x height image of
 * doubles, evaluated at the pixel centres out to about 3 + addSigma widths. */
PINPOINT_API void Gauss2D_Draw(double* image, int width, int height, const float* spots,
                               int numspots, float addSigma);
/* Fits intensity and background of every ROI with the spot fixed at positions, and their bounds. */
PINPOINT_API void Gauss2D_EstimateIntensityBg(const float* images, float* IBg, float* IBgCrlb,
                                              int numspots, const float* positions, float sigma,
                                              int roisize, int maxIterations, bool cuda);
/* Bounds of (I, bg) at each (x, y, I, bg). */
PINPOINT_API void Gauss2D_IntensityBg_CRLB(float* IBgCrlb, int numspots, const float* theta,
                                           float sigma, int roisize, bool cuda);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PINPOINT_GAUSS2D_H */
