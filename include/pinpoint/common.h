/* pinpoint - what every family header of the C interface shares: the export macros, the plain
 * records several families pass (fit records and statuses, the 3D calibration, queue and
 * detector configurations, structured-illumination patterns), the iteration limit of the fits
 * and the pixel types of camera frames. See pinpoint.h. */
#ifndef PINPOINT_COMMON_H
#define PINPOINT_COMMON_H

#include <stdbool.h>
#include <stdint.h>

#if defined(_WIN32)
#define PINPOINT_API __declspec(dllexport)
#else
#define PINPOINT_API __attribute__((visibility("default")))
#endif

#if defined(__GNUC__)
#define PINPOINT_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define PINPOINT_PRINTF(fmt, args)
#endif

#ifdef __cplusplus
#define PINPOINT_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define PINPOINT_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ------------------------------------------------------------------------------------------------
 * Plain records
 * --------------------------------------------------------------------------------------------- */

/* Result of fitting one spot with K parameters: 3K + 5 32-bit words, no padding. */
typedef struct EstimationResult4 {
  float estimate[4];
  float initialValue[4];
  float crlb[4];
  int32_t iterations;
  int32_t roiPosition[2]; /* x, y of the ROI corner in the frame */
  float score;
  float logLikelihood;
} EstimationResult4;

typedef struct EstimationResult5 {
  float estimate[5];
  float initialValue[5];
  float crlb[5];
  int32_t iterations;
  int32_t roiPosition[2];
  float score;
  float logLikelihood;
} EstimationResult5;

/* How a fit ended. A fit gets the most serious status that applies; larger values are more
 * serious, so status > FitStatus_Converged flags every fit that did not simply converge. */
typedef enum FitStatus {
  /* The last step moved every parameter by less than its convergence threshold. */
  FitStatus_Converged = 0,
  /* A step's system could not be solved (no curvature, e.g. no signal): the fit stopped there. */
  FitStatus_Singular = 1,
  /* maxIterations steps were taken without converging. */
  FitStatus_IterationLimit = 2,
  /* A position coordinate (x, y; z of the 3D model), or the fitted width of the free-width model,
   * ends on the bound of its range: the limits held the fit there, and its bounds do not describe
   * its uncertainty. */
  FitStatus_AtLimit = 3,
  /* A step would have made a parameter infinite or NaN, or the estimate is not finite: the fit
   * ran away (it keeps its last finite vector) or its input was not finite. */
  FitStatus_NonFinite = 4
} FitStatus;

/* Width curve of one axis of the astigmatic 3D Gaussian:
 * sigma(z) = sigma0 * sqrt(1 + dz^2/d^2 + A*dz^3/d^2), dz = z - gamma. */
typedef struct Gauss3D_AxisCalibration {
  float sigma0;
  float gamma;
  float d;
  float A;
} Gauss3D_AxisCalibration;

typedef struct Gauss3D_Calibration {
  Gauss3D_AxisCalibration x;
  Gauss3D_AxisCalibration y;
} Gauss3D_Calibration;

/* Frame-queue configuration. The C++ constructors set the defaults (1024, 512, 20, 1, 3) or all
 * five values. */
typedef struct ImageQueueConfig {
  int32_t imageWidth;
  int32_t imageHeight;
  int32_t maxQueueLength;
  int32_t frameWindow;
  int32_t numStreams;
#ifdef __cplusplus
  PINPOINT_API ImageQueueConfig();
  PINPOINT_API ImageQueueConfig(int imageWidth, int imageHeight, int maxQueueLength,
                                int frameWindow, int numStreams);
#endif
} ImageQueueConfig;

typedef struct SpotDetectorConfig {
  int32_t uniformFilter1Size;
  int32_t uniformFilter2Size;
  int32_t maxFilterSize;
  int32_t roisize;
  float minIntensity;
  float maxIntensity;
} SpotDetectorConfig;

/* One sinusoidal illumination pattern. */
typedef struct SILM_Modulation {
  float kx;
  float ky;
  float depth;
  float phase;
  float relint;
} SILM_Modulation;

typedef struct SILM_ASW_Params {
  int32_t roisize;
  int32_t numPatterns;
  float sigma;
  int32_t maxIterations;
  float levMarLambda;
  int32_t reserved; /* not read; keeps the record at 24 bytes */
} SILM_ASW_Params;

PINPOINT_STATIC_ASSERT(sizeof(EstimationResult4) == 68, "EstimationResult4 must be 68 bytes");
PINPOINT_STATIC_ASSERT(sizeof(EstimationResult5) == 80, "EstimationResult5 must be 80 bytes");
PINPOINT_STATIC_ASSERT(sizeof(Gauss3D_Calibration) == 32, "Gauss3D_Calibration must be 32 bytes");
PINPOINT_STATIC_ASSERT(sizeof(ImageQueueConfig) == 20, "ImageQueueConfig must be 20 bytes");
PINPOINT_STATIC_ASSERT(sizeof(SpotDetectorConfig) == 24, "SpotDetectorConfig must be 24 bytes");
PINPOINT_STATIC_ASSERT(sizeof(SILM_Modulation) == 20, "SILM_Modulation must be 20 bytes");
PINPOINT_STATIC_ASSERT(sizeof(SILM_ASW_Params) == 24, "SILM_ASW_Params must be 24 bytes");

/* The largest maxIterations the fitting exports accept (PSF_ComputeMLE, PSF_ComputeMLEResults,
 * Gauss2D_ComputeMLE, Gauss2D_EstimateIntensityBg, SILM_ASW_ComputeMLE); a larger value fails with
 * a last error and writes nothing. */
#define PINPOINT_MAX_ITERATIONS 1000

/* Pixel types of camera frames. */
typedef enum FramePixelType {
  FramePixel_U8 = 0,
  FramePixel_U16 = 1,
  FramePixel_F32 = 2
} FramePixelType;

#endif /* PINPOINT_COMMON_H */
