/* pinpoint - the cubic-spline PSF: an experimental PSF (an averaged bead z-stack) interpolated
 * tricubically and fitted like the Gaussian models (Poisson MLE, parameters x, y, z, I, bg).
 *
 * Coefficients: a grid of nx x ny x nz voxels, 64 floats per voxel, voxel (i, j, k) (x, y, z) at
 * ((k * ny + j) * nx + i) * 64; coefficient a + 4 b + 16 c multiplies tx^a ty^b tz^c, t the position
 * inside the voxel in [0, 1). The voxel corners are the samples of the stack, f = samplesPerPixel
 * of them per camera pixel laterally: sample (i, j) holds the light of a camera pixel whose centre
 * lies (i - nx / 2) / f pixels right and (j - ny / 2) / f pixels below the emitter (the stack has
 * nx + 1 samples a side, the emitter on the middle one); sample plane k lies at
 * z = zStart + k * zStep. Finer samples than the camera's (f > 1) let the spline follow the
 * pixel-integrated PSF between pixel centres, which a spline of one sample per pixel cannot.
 *
 * The PSF's expected value of ROI pixel (c, r) for theta = (x, y, z, I, bg), x, y in ROI pixels and
 * z in um:  I * S((c - x) f + nx / 2, (r - y) f + ny / 2, (z - zStart) / zStep) + bg, S 0 outside
 * the grid. The spline's ROI is nx / f x ny / f pixels.
 * The spline files of the tool and the Python package hold these arrays (README: the spline file).
 */
#ifndef PINPOINT_SPLINE_H
#define PINPOINT_SPLINE_H

#include "pinpoint/common.h"
#include "pinpoint/psf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SplineCalibration {
  const float* coefficients; /* nx * ny * nz * 64 floats; copied by the functions that take it */
  int32_t nx, ny, nz;        /* voxels along x, y (even) and z */
  float zStart;              /* um: z of sample plane 0 */
  float zStep;               /* um between sample planes */
  int32_t samplesPerPixel;   /* lateral samples per camera pixel, 1 ... 8 */
} SplineCalibration;

/* Tricubic coefficients of a stack of (nx + 1) x (ny + 1) x (nz + 1) samples (x fastest, then y, then
 * z): per axis the cubic through each sample interval with central-difference slopes (one-sided at
 * the ends), so S equals the stack at its samples and is continuous with its first derivatives.
 * coefficients receives nx * ny * nz * 64 floats (nx = samplesX - 1, ...). Returns 1, or 0 with a
 * last error for samplesX or samplesY that are not odd and at least 3 (the emitter sits on the middle
 * sample), samplesZ below 2, or a sample that is not finite. */
PINPOINT_API int Spline_ComputeCoefficients(const float* stack, int samplesX, int samplesY,
                                            int samplesZ, float* coefficients);

/* Checks a calibration: sizes, finite coefficients, zStep positive; 1 or 0 with a last error. */
PINPOINT_API int Spline_CheckCalibration(const SplineCalibration* calibration);

/* A PSF (x, y, z, I, bg) of the spline for roisize x roisize ROIs; the coefficients are copied.
 * Fits without a start begin at the best (by log-likelihood) of three z starts, at 1/6, 1/2 and
 * 5/6 of the z range; z is held within the range, x and y as the Gaussian models. Refuses (NULL
 * with a last error) a calibration Spline_CheckCalibration refuses and a ROI larger than the
 * spline's ROI. */
PINPOINT_API PSF* Spline_CreatePSF(const SplineCalibration* calibration, int roisize, bool cuda);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PINPOINT_SPLINE_H */
