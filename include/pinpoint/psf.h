/* pinpoint - PSF objects: models bound to a ROI geometry, evaluated and fitted in batches. */
#ifndef PINPOINT_PSF_H
#define PINPOINT_PSF_H

#include "pinpoint/common.h"

#ifdef __cplusplus
namespace pinpoint {
class PSF;
class CUDA_PSF;
}  // namespace pinpoint
typedef pinpoint::PSF PSF;
typedef pinpoint::CUDA_PSF CUDA_PSF;
#else
typedef struct PSF PSF;
typedef struct CUDA_PSF CUDA_PSF;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ==== PSF exports ==== */

/* PSF objects: a point-spread-function model bound to one ROI geometry and calibration. For K =
 * PSF_ThetaSize and S = PSF_SampleCount, all arrays spot-major: theta/initial numspots*K, sample/ev
 * numspots*S (pixel r*roisize + c), constants numspots*PSF_NumConstants, roipos
 * numspots*PSF_SampleIndexDims (not read by the Gaussian PSFs), deriv numspots*K*S (derivative k of
 * pixel p at (s*K + k)*S + p), fisher numspots*K*K, iterations numspots, trace
 * numspots*traceBufLen*K. A null handle, or a null buffer that the call needs, fails with a last
 * error; the size queries then return -1. */
PINPOINT_API const char* PSF_ThetaFormat(PSF* psf); /* valid until PSF_Delete */
PINPOINT_API int PSF_ThetaSize(PSF* psf);
PINPOINT_API int PSF_SampleCount(PSF* psf);
PINPOINT_API int PSF_SampleIndexDims(PSF* psf); /* number of sample dimensions */
PINPOINT_API int PSF_NumConstants(PSF* psf);
PINPOINT_API void PSF_ComputeExpectedValue(PSF* psf, int numspots, const float* theta,
                                           const float* constants, const int* roipos, float* ev);
PINPOINT_API void PSF_ComputeFisherMatrix(PSF* psf, int numspots, const float* theta,
                                          const float* constants, const int* roipos,
                                          float* fisher);
/* ev may be NULL. */
PINPOINT_API void PSF_ComputeDerivatives(PSF* psf, int numspots, const float* theta,
                                         const float* constants, const int* roipos, float* deriv,
                                         float* ev);
/* Poisson maximum-likelihood fit of every sample. initial NULL: the model's own start (two starts,
 * below and above focus, for the 3D PSF). iterations and trace may be NULL; trace row i of a spot
 * holds the vector at the start of iteration i, rows not reached keep their contents. */
PINPOINT_API void PSF_ComputeMLE(PSF* psf, int numspots, const float* sample,
                                 const float* constants, const int* roipos, const float* initial,
                                 float* theta, int* iterations, int maxIterations,
                                 float levMarLambda, float* trace, int traceBufLen);
/* PSF_ComputeMLE with each fit's record, computed in parallel in the library: results receives
 * numspots records of 3K + 6 32-bit words, K = PSF_ThetaSize: estimate[K], initialValue[K], crlb[K]
 * (the Cramer-Rao bounds at the estimate, +inf when the Fisher matrix is singular), iterations,
 * roiPosition[2] (roipos of the spot when roipos is not NULL, else 0, 0), score (0),
 * logLikelihood (at the estimate, without the ln(sample!) term) and status (a FitStatus). The first
 * 3K + 5 words have the layout of EstimationResult4/5. initial, roipos and trace may be NULL. */
PINPOINT_API void PSF_ComputeMLEResults(PSF* psf, int numspots, const float* sample,
                                        const float* constants, const int* roipos,
                                        const float* initial, int maxIterations,
                                        float levMarLambda, void* results, float* trace,
                                        int traceBufLen);
PINPOINT_API void PSF_Delete(PSF* psf); /* NULL is ignored */

/* Symmetric 2D Gaussians of width sigma (pixels) in roisize x roisize ROIs. XYI: theta (x, y, I),
 * one constant per spot (its background); XYIBg: theta (x, y, I, bg). cuda: the computations run on
 * the device, the buffers stay host memory. roisize runs from 1 to 46340 (roisize^2 samples must
 * fit in an int); others give NULL with a last error. */
PINPOINT_API PSF* Gauss_CreatePSF_XYI(int roisize, float sigma, bool cuda);
PINPOINT_API PSF* Gauss_CreatePSF_XYIBg(int roisize, float sigma, bool cuda);
/* Astigmatic 3D Gaussian, theta (x, y, z, I, bg); the calibration is copied. */
PINPOINT_API PSF* Gauss_CreatePSF_XYZIBg(int roisize, const Gauss3D_Calibration* calibration,
                                         bool cuda);
/* Symmetric 2D Gaussian with its width fitted too, theta (x, y, I, bg, sigma): measures the PSF
 * width (pixels) from spots. Fits without an initial vector start at the centroid, the mean of the
 * ROI's edge pixels as background (at least 0.1 sum / roisize^2), the rest of the counts as
 * intensity, and sigma = initialSigma. The fitted width stays within [0.3, roisize / 2]; a fit whose
 * width ends on either bound did not find it (FitStatus_AtLimit). initialSigma outside that range,
 * or a roisize outside 1 ... 46340, gives NULL with a last error. */
PINPOINT_API PSF* Gauss_CreatePSF_XYIBgSigmaFit(int roisize, float initialSigma, bool cuda);
/* A host-interface PSF around a device PSF (C++ callers make those); takes ownership: PSF_Delete of
 * the result deletes psf. */
PINPOINT_API PSF* PSF_WrapCUDA_PSF(CUDA_PSF* psf);
/* Not offered: return NULL (with a last error saying so). Gauss_CreatePSF_XYIBgSigma stays without
 * arguments and without a PSF for callers that rely on it; the free-width PSF is the one above. */
PINPOINT_API PSF* Gauss_CreatePSF_XYIBgSigma(void);
PINPOINT_API PSF* FFTPupilPSF_Create(void);
/* Does nothing; a binding may pass any arguments. */
PINPOINT_API void PSF_DrawSpots(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PINPOINT_PSF_H */
