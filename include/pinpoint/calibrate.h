/* pinpoint - 3D calibrations from a z-stack of beads: the astigmatic Gaussian's width curves
 * (Gauss3D_Calibration) and the cubic-spline PSF's sample stack and coefficients (spline.h).
 *
 * The stack is numFrames frames of width x height camera counts (frame-major, row-major), frame k
 * focused at zStart + k * zStep um. The calibration
 *   - converts counts to photons ((counts - offset) / gain),
 *   - finds the beads as local maxima of the background-subtracted sum over frames, and rejects
 *     those whose ROI leaves the frame (border), those whose ROI overlaps another candidate's
 *     (overlap) and those with fewer than dimFraction times the median candidate's photons (dim),
 *   - registers the beads laterally (the centre of a Gaussian fitted to each bead's sum over frames)
 *     and in z (each bead's stack against the mean by normalised correlation, sub-frame by a
 *     parabola, two rounds), subtracts one background per bead (fitted on the planes near its
 *     focus together with the 1/r^3 far field of its own light, which a ring around the ROI holds
 *     as well), resamples each bead at samplesPerPixel samples per camera pixel around its centre
 *     (band-limited interpolation of its pixels) and averages them, smoothed along z as far as the
 *     samples' photon noise calls for (penalised least squares, the strength of least estimated
 *     error), normalised so that
 *     the ROI's camera pixels hold 1 in the brightest frame (a spline fit's intensity is the
 *     photons the ROI holds at focus),
 *   - fits an elliptical Gaussian with free widths (x, y, I, bg, sigmaX, sigmaY) to every bead in
 *     every frame and the model's width curves (pinpoint.h: sigma0, gamma, d, A per axis) to the
 *     widths of the converged fits by least squares, each weighted by the inverse variance of
 *     the widths at its z,
 *   - builds the spline's coefficients of the averaged stack (Spline_ComputeCoefficients).
 * z is in um throughout, the calibration's unit. */
#ifndef PINPOINT_CALIBRATE_H
#define PINPOINT_CALIBRATE_H

#include "pinpoint/common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BeadCalibrationSettings {
  float zStep;             /* um between frames, > 0 */
  float zStart;            /* um: z of frame 0; NaN: the stack centred on 0 */
  int32_t roisize;         /* camera pixels a side of a bead's ROI and of the spline, odd, 7 ... 41 */
  int32_t samplesPerPixel; /* lateral spline samples per camera pixel, 1 ... 4 */
  float offset;            /* camera offset, counts */
  float gain;              /* counts per photon, > 0 */
  float dimFraction;       /* beads below this fraction of the median bead's photons are dim, [0, 1) */
  float minBeadPhotons;    /* beads with fewer photons per frame than this are dim */
} BeadCalibrationSettings;

/* zStep 0.05, zStart NaN, roisize 13, samplesPerPixel 2, offset 0, gain 1, dimFraction 0.5,
 * minBeadPhotons 200. */
PINPOINT_API void BeadCalibration_DefaultSettings(BeadCalibrationSettings* settings);

/* What a calibration found and how well its models describe the beads. The residuals are the
 * relative RMS of each model's images of the used beads in every frame (intensity and background
 * fitted linearly per frame): sqrt(sum (data - model)^2 / sum (data - bg)^2) over the ROIs; shot
 * noise alone gives a floor. widthResidual is the RMS of the frames' mean widths about the curves, pixels. */
typedef struct BeadCalibrationSummary {
  int32_t numFrames;
  int32_t candidates;      /* local maxima above the detection threshold */
  int32_t beadsUsed;
  int32_t rejectedBorder, rejectedOverlap, rejectedDim;
  float zStart, zStep;     /* um, as used */
  Gauss3D_Calibration gauss3D;
  float widthResidual;     /* pixels */
  float gaussResidual;     /* relative */
  float splineResidual;    /* relative */
  /* The spline (spline.h): samples (nx + 1) x (ny + 1) x (nz + 1), the frames that at least half
   * of the registered beads reach. */
  int32_t splineNx, splineNy, splineNz, samplesPerPixel;
  float splineZStart, splineZStep; /* um */
} BeadCalibrationSummary;

#ifdef __cplusplus
namespace pinpoint::calibration {
class BeadCalibration;
}
typedef pinpoint::calibration::BeadCalibration BeadCalibration;
#else
typedef struct BeadCalibration BeadCalibration;
#endif

/* Calibrates from the stack (copied while computing, not kept). NULL with a last error, and
 * nothing else, for: a null stack or settings, sizes below 1, fewer than 5 frames, settings out of
 * range, a pixel that is not finite (named by frame, x and y), no usable bead (the numbers rejected
 * for each reason named), or width curves that no microscope has with the given z step (a focal
 * depth d outside 0.05 ... 5 um: the z step disagrees with the stack). */
PINPOINT_API BeadCalibration* BeadCalibration_Compute(const float* stack, int width, int height,
                                                      int numFrames,
                                                      const BeadCalibrationSettings* settings);
PINPOINT_API void BeadCalibration_Destroy(BeadCalibration* calibration); /* NULL is ignored */
/* 1, or 0 with a last error for a null argument. */
PINPOINT_API int BeadCalibration_GetSummary(BeadCalibration* calibration,
                                            BeadCalibrationSummary* summary);
/* numFrames rows of 6 floats: z (um), the mean sigmaX and sigmaY (pixels) of the converged fits of
 * the beads at that z (each bead's frame at its registered z, binned to the nearest frame), their
 * standard deviations, and the number of fits (NaN widths where there is none). */
PINPOINT_API int BeadCalibration_GetWidths(BeadCalibration* calibration, float* widths);
/* The averaged stack: (nx + 1) * (ny + 1) * (nz + 1) samples as spline.h orders them. */
PINPOINT_API int BeadCalibration_GetSplineSamples(BeadCalibration* calibration, float* samples);
/* nx * ny * nz * 64 coefficients (spline.h). */
PINPOINT_API int BeadCalibration_GetSplineCoefficients(BeadCalibration* calibration,
                                                       float* coefficients);
/* Up to capacity candidates as 5 floats each: x, y (pixels), z offset (um, registration), photons
 * per frame, and how it was used (0 used, 1 border, 2 overlap, 3 dim). Returns the number of
 * candidates (which may exceed capacity), -1 with a last error. */
PINPOINT_API int BeadCalibration_GetBeads(BeadCalibration* calibration, float* beads, int capacity);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PINPOINT_CALIBRATE_H */
