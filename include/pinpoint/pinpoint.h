/* pinpoint - single-molecule localization microscopy.
 *
 * The library's C interface: every exported function and every plain record that crosses it.
 * Usable from C, C++ and ctypes. All arrays are caller-allocated and spot-major.
 *
 * Errors: no exported function throws. A failing call records a message for the calling thread
 * (GetLastErrorMessage), writes it through DebugPrintf and returns a neutral value (0, NULL, -1).
 * The message stays until ClearLastError or the next failure on that thread. Calls made from
 * inside a print or image callback have a last error of their own: what they record or clear
 * never changes the error of the call that invoked the callback, and it is dropped when that call
 * returns.
 */
#ifndef PINPOINT_PINPOINT_H
#define PINPOINT_PINPOINT_H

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

/* ------------------------------------------------------------------------------------------------
 * Opaque handles
 * --------------------------------------------------------------------------------------------- */

#ifdef __cplusplus
namespace pinpoint {
class PSF;
class CUDA_PSF;
class ImageProcessingQueueBase;
class ISpotDetectorFactory;
class sCMOS_CalibrationTransform;
}  // namespace pinpoint
typedef pinpoint::PSF PSF;
typedef pinpoint::CUDA_PSF CUDA_PSF;
typedef pinpoint::ImageProcessingQueueBase ImageProcessingQueueBase;
typedef pinpoint::ISpotDetectorFactory ISpotDetectorFactory;
typedef pinpoint::sCMOS_CalibrationTransform sCMOS_CalibrationTransform;
#else
typedef struct PSF PSF;
typedef struct CUDA_PSF CUDA_PSF;
typedef struct ImageProcessingQueueBase ImageProcessingQueueBase;
typedef struct ISpotDetectorFactory ISpotDetectorFactory;
typedef struct sCMOS_CalibrationTransform sCMOS_CalibrationTransform;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------------
 * Errors
 * --------------------------------------------------------------------------------------------- */

/* Message of the calling thread's last failed call, "" when there is none. Valid until the next
 * failing call or ClearLastError on this thread. */
PINPOINT_API const char* GetLastErrorMessage(void);
PINPOINT_API void ClearLastError(void);

/* ------------------------------------------------------------------------------------------------
 * Diagnostics
 * --------------------------------------------------------------------------------------------- */

typedef void (*DebugPrintCallback)(const char* text);
typedef void (*DebugImageCallback)(int width, int height, int numImages, const float* data,
                                   const char* label);

/* Formats (at most 1023 characters; longer text is cut) and sends the text to the print callback
 * if one is set, and to standard output. Serialised process-wide. */
PINPOINT_API void DebugPrintf(const char* format, ...) PINPOINT_PRINTF(1, 2);
/* Installs the print callback; NULL removes it. Text printed from inside the callback (by
 * DebugPrintf or a failing call it makes) goes to standard output only. */
PINPOINT_API void SetDebugPrintCallback(DebugPrintCallback callback);
/* Hands numImages images of width x height floats to the image callback, if one is set; not from
 * inside the image callback itself, which is never entered twice. */
PINPOINT_API void ShowDebugImage(int width, int height, int numImages, const float* data,
                                 const char* label);
PINPOINT_API void SetDebugImageCallback(DebugImageCallback callback);
/* Index of the separator-delimited field of `text` in which `part` first occurs as a substring,
 * or -1 when it does not occur (or either text is NULL). */
PINPOINT_API int FindIndexInSplitString(const char* text, const char* part, char separator);
/* Does nothing: lets a scripting host check that it can bind and call the library. */
PINPOINT_API void ctypes_test(void);

/* The largest maxIterations the fitting exports accept (PSF_ComputeMLE, PSF_ComputeMLEResults,
 * Gauss2D_ComputeMLE, Gauss2D_EstimateIntensityBg, SILM_ASW_ComputeMLE); a larger value fails with
 * a last error and writes nothing. */
#define PINPOINT_MAX_ITERATIONS 1000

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
 * estimate; logLikelihood is 0. optimizerTrace (traceBufLen vectors per spot, may be NULL)
 * receives the vector at the start of each iteration. The device path runs when bit 0 of cuda is
 * set. */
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

/* ==== Queue exports ==== */

/* Frame-processing queues. A queue handle comes from a queue factory (Gauss2D_CreateImageQueue,
 * Gauss3D_CreateImageQueue, SILM_CreateImageQueue) and stays valid until IPQ_Destroy. A null handle
 * is reported as an error (IPQ_Destroy accepts it and does nothing). Failures on the queue's own
 * threads abandon the frame concerned and are kept for IPQ_GetLastError. */

/* Stops the queue and frees it with its tasks, calibration, frames and results. */
PINPOINT_API void IPQ_Destroy(ImageProcessingQueueBase* queue);
/* Starts the upload and scheduler threads; a stopped queue cannot be started again. */
PINPOINT_API void IPQ_Start(ImageProcessingQueueBase* queue);
/* Stops and joins the threads; unprocessed frames stay until IPQ_Destroy, later pushes are refused. */
PINPOINT_API void IPQ_Stop(ImageProcessingQueueBase* queue);
/* Returns once every pushed frame has been processed (or skipped by the frame step), or at once when
 * the queue is not running. */
PINPOINT_API void IPQ_Flush(ImageProcessingQueueBase* queue);
/* 1 when nothing is waiting, uploading or on a stream, else 0. */
PINPOINT_API int IPQ_IsIdle(ImageProcessingQueueBase* queue);
/* Frames waiting for upload or for a stream. Stores the configured maxQueueLength when the pointer is
 * not NULL: callers wait while the length is at least that before pushing more. */
PINPOINT_API int IPQ_GetQueueLength(ImageProcessingQueueBase* queue, int* maxQueueLength);
/* Frames held in memory: pushed and not yet released. */
PINPOINT_API int IPQ_GetFramesInMemory(ImageProcessingQueueBase* queue);
/* Writes each stream's frame number (-1 when idle) and last started task index into arrays of
 * numStreams ints; returns the number of active streams. */
PINPOINT_API int IPQ_GetStreamState(ImageProcessingQueueBase* queue, int* frameNumbers,
                                    int* taskIndices);
PINPOINT_API void IPQ_GetConfig(ImageProcessingQueueBase* queue, ImageQueueConfig* config);
/* Only frames whose number is a multiple of frameStep are processed (values below 1 mean 1); the
 * others are uploaded and kept readable for the frame window. Applies to uploads completing later. */
PINPOINT_API void IPQ_SetFrameStep(ImageProcessingQueueBase* queue, int frameStep);
/* Push one frame of imageWidth x imageHeight pixels (rows without gaps); the pixels are copied. A
 * negative frame number, NULL data, a frame number the queue still holds, or any frame once the
 * queue has been stopped is refused (last error); nothing queued before is affected. */
PINPOINT_API void IPQ_PushFrameF32(ImageProcessingQueueBase* queue, int frameNumber,
                                   const float* data);
PINPOINT_API void IPQ_PushFrameU16(ImageProcessingQueueBase* queue, int frameNumber,
                                   const uint16_t* data);
PINPOINT_API void IPQ_PushFrameU8(ImageProcessingQueueBase* queue, int frameNumber,
                                  const uint8_t* data);
/* Frames with a result entry (entries with zero records included). */
PINPOINT_API int IPQ_GetResultFrameCount(ImageProcessingQueueBase* queue);
/* Records of the frame, -1 when it has none (not processed yet, abandoned, skipped or deleted). */
PINPOINT_API int IPQ_GetResultCount(ImageProcessingQueueBase* queue, int frameNumber);
/* Copies the frame's records to dst; byteSize must be records x record size (68 bytes for
 * EstimationResult4, 80 for EstimationResult5), else nothing is copied and the last error is
 * "invalid buffer size". A frame without an entry leaves dst untouched. */
PINPOINT_API void IPQ_GetResults(ImageProcessingQueueBase* queue, int frameNumber, void* dst,
                                 int byteSize);
/* Deletes the result entries of frames firstFrame ... lastFrame (both included). */
PINPOINT_API void IPQ_DeleteResults(ImageProcessingQueueBase* queue, int firstFrame, int lastFrame);
/* The most recent error on the queue's threads, "" when there was none. The text stays valid until
 * the next IPQ_GetLastError call on the calling thread. */
PINPOINT_API const char* IPQ_GetLastError(ImageProcessingQueueBase* queue);

/* ==== Movie simulation and ground-truth evaluation exports ==== */

/* Simulated camera movies of blinking emitters with their ground truth, and the evaluation of
 * localizations against that truth. Coordinates are in pixels of the frame, pixel centres at
 * integers, x along columns and y along rows; z in the astigmatic calibration's unit. */

/* Camera: counts = offset + gain * e + read noise, rounded and clipped to 0 ... 65535, where e is
 * the Poisson photon count, or for emGain > 1 its electron-multiplied (gamma-distributed) value
 * divided by emGain. gain is in counts per photon and includes emGain; emGain 1 means no
 * multiplication stage. */
typedef struct MovieSimCamera {
  float offset;    /* counts */
  float gain;      /* counts per photon, > 0 */
  float readNoise; /* standard deviation, counts */
  float emGain;    /* >= 1 */
} MovieSimCamera;

#define MOVIESIM_MAX_PATTERNS 16

typedef struct MovieSimConfig {
  int32_t width;
  int32_t height;
  int32_t numEmitters;
  uint32_t seed;
  float photons;      /* expected photons of an emitter in a frame in which it is on */
  float background;   /* expected photons per pixel, unless a background map is set */
  float meanOnFrames; /* mean number of consecutive frames an emitter stays on, >= 1 */
  float dutyCycle;    /* long-run fraction of frames an emitter is on, (0, 1], at most
                         meanOnFrames / (meanOnFrames + 1) unless 1 */
  int32_t astigmatic; /* 0: symmetric 2D Gaussian of width sigma; else the astigmatic model */
  float sigma;        /* pixels */
  Gauss3D_Calibration calibration;
  float zMin; /* random emitters get z uniform in [zMin, zMax] (astigmatic model) */
  float zMax;
  float border; /* random emitters lie at least this many pixels inside the frame */
  MovieSimCamera camera;
  float minSeparation; /* random emitters lie at least this many pixels apart (0: no constraint) */
  /* Structured illumination: 0 lights every frame alike; 1 ... MOVIESIM_MAX_PATTERNS light frame k
   * with patterns[k mod numPatterns], an emitter at frame point (x, y) then giving photons x
   * (sin(y ky + x kx - phase) depth + 1) relint. The background is not modulated. */
  int32_t numPatterns;
  SILM_Modulation patterns[MOVIESIM_MAX_PATTERNS];
} MovieSimConfig;

/* One emitter that is on in a frame. */
typedef struct GroundTruthSpot {
  int32_t frame;
  float x;
  float y;
  float z;
  float photons;
} GroundTruthSpot;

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

#ifdef __cplusplus
namespace pinpoint::simulation {
class MovieSimulator;
}
typedef pinpoint::simulation::MovieSimulator MovieSimulator;
#else
typedef struct MovieSimulator MovieSimulator;
#endif

/* A simulator for config (copied). emitters: NULL to place numEmitters emitters at random, or
 * numEmitters (x, y, z) triplets. An invalid configuration returns NULL with a last error naming the
 * field. The same configuration and seed give the same movie. */
PINPOINT_API MovieSimulator* MovieSim_Create(const MovieSimConfig* config, const float* emitters);
PINPOINT_API void MovieSim_Destroy(MovieSimulator* sim); /* NULL is ignored */
/* Per-pixel expected background photons (width * height values, >= 0); NULL: the uniform
 * background again. An invalid map is refused and the previous background stays. */
PINPOINT_API void MovieSim_SetBackground(MovieSimulator* sim, const float* background);
/* sCMOS camera: per-pixel offset (counts), gain (counts per photon, > 0) and read-noise variance
 * (counts^2), width * height values each, replacing the camera's scalars; all three NULL: the
 * scalars again. Invalid maps are refused and the previous ones stay. */
PINPOINT_API void MovieSim_SetCameraMaps(MovieSimulator* sim, const float* offset,
                                         const float* gain, const float* variance);
/* Renders the next frame (width * height counts into frame) and writes the emitters that are on
 * into truth (up to truthCapacity records). Returns their number, or -1 with a last error, in
 * which case nothing changed: a truth capacity of numEmitters always suffices. */
PINPOINT_API int MovieSim_NextFrame(MovieSimulator* sim, uint16_t* frame, GroundTruthSpot* truth,
                                    int truthCapacity);
/* Number of the frame MovieSim_NextFrame renders next (0 first), -1 for a null handle. */
PINPOINT_API int MovieSim_GetFrameNumber(MovieSimulator* sim);
/* The emitters' (x, y, z), numEmitters triplets. */
PINPOINT_API void MovieSim_GetEmitters(MovieSimulator* sim, float* xyz);

/* Matches localizations to the truth frame by frame and fills report. locMatch (numLocs) and
 * truthMatch (numTruth) may be NULL; else they receive the partner's index or -1. Returns the
 * number of pairs, or -1 with a last error for invalid settings or arrays. */
PINPOINT_API int GroundTruth_Evaluate(const GroundTruthLocalization* locs, int numLocs,
                                      const GroundTruthSpot* truth, int numTruth,
                                      const GroundTruthMatchSettings* settings,
                                      GroundTruthReport* report, int32_t* locMatch,
                                      int32_t* truthMatch);

/* ==== Spot detection and camera calibration exports ==== */

/* Spot detection: both box filters (window sizes uniformFilter1Size and uniformFilter2Size) smooth
 * the frame, the second smoothing is subtracted from the first, and a pixel of that difference
 * image is a spot when it equals the maximum of its maxFilterSize window, lies far enough from the
 * border for a roisize ROI (corner x - roisize/2 >= 1 and the ROI within columns and rows up to
 * size - 3), and its value is strictly between minIntensity and maxIntensity. Spots are reported in
 * raster order (by row, then column), every pixel of a plateau included. Window sizes and roisize
 * must be at least 1. */

/* A detector factory for the queue factories, holding a copy of *config; NULL (with a last error)
 * for a NULL or invalid configuration. A queue does not keep the factory. */
PINPOINT_API ISpotDetectorFactory* SpotDetector_Configure(const SpotDetectorConfig* config);
/* NULL is ignored. */
PINPOINT_API void SpotDetector_DestroyFactory(ISpotDetectorFactory* factory);
/* Detects the spots of one width x height host frame and returns min(spots found, maxSpots); for
 * each reported spot i: its difference value in spotIntensities[i], its ROI corner (x, y) in
 * roiCorners[2i], roiCorners[2i + 1] and the roisize x roisize pixels of the frame from that corner
 * in rois[i * roisize * roisize ...]. A NULL frame or config, width or height below 1, a negative
 * maxSpots, NULL outputs when maxSpots > 0 or an invalid config return 0 with a last error and
 * write nothing. */
PINPOINT_API int SpotDetector_ProcessFrame(const float* frame, int width, int height,
                                           int maxSpots, float* spotIntensities,
                                           int32_t* roiCorners, float* rois,
                                           const SpotDetectorConfig* config);

/* Camera calibration of a queue (the transform comes from a queue factory): offset, gain and
 * variance are width x height floats each, row-major, of the queue's frame size. Frames are then
 * corrected as (value - offset) / gain + variance / gain^2. The call replaces all three maps at
 * once for frames corrected afterwards; a NULL transform or array, an offset that is not finite, a
 * gain that is not positive and finite, a variance that is negative or not finite (the message
 * names the map and pixel), or a failed copy, leaves the previous calibration in place and records
 * a last error. Before the first call frames pass unchanged. */
PINPOINT_API void sCMOS_SetCameraCalibration(sCMOS_CalibrationTransform* transform,
                                             const float* offset, const float* gain,
                                             const float* variance);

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

/* Pixel types of camera frames. */
typedef enum FramePixelType {
  FramePixel_U8 = 0,
  FramePixel_U16 = 1,
  FramePixel_F32 = 2
} FramePixelType;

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
  SigmaSource_Measured = 1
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

/* ==== Analysis exports: FFTs and drift ==== */

/* Batched complex FFTs of host arrays, computed on the device. Complex values are float pairs
 * (real, imaginary); batchCount arrays lie one after another. forward != 0: the unnormalised
 * forward transform, sum_j v[j] exp(-2 pi i jk/n); forward == 0: the inverse transform
 * (exp(+2 pi i jk/n)) divided by the number of values of one array. Zero counts do nothing;
 * negative counts or NULL arrays fail with a last error. */
PINPOINT_API void FFT(const float* src, float* dst, int batchCount, int n, int forward);
/* 2D arrays of height rows of width values (width along the contiguous axis). */
PINPOINT_API void FFT2(const float* src, float* dst, int batchCount, int width, int height,
                       int forward);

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

/* ==== SILM pattern-analysis exports ==== */

/* Helpers that find an illumination pattern's direction, frequency and phase. Zero counts do
 * nothing; negative counts or NULL arrays that are needed fail with a last error. */

/* output[j] (numK float pairs) = sum_i I_i (cos phi, sin phi), phi = kx x_i + ky y_i, for the
 * points xyI (numPts (x, y, I)) and wave-vectors k (numK (kx, ky)); cuda: on the device. */
PINPOINT_API void SILM_DFT2D_Points(const float* xyI, int numPts, const float* k, int numK,
                                    float* output, bool cuda);
/* output[a * numPhase + b] = sum_i w_i sin(freq_list[a] t_i - phase_list[b]) for the pairs pts
 * (numPts (t, w)); on the device. */
PINPOINT_API void SILM_CorrelatePhaseAndFreq(const float* pts, int numPts, const float* freq_list,
                                             int numFreq, const float* phase_list, int numPhase,
                                             float* output);
/* histograms (numAngles x bins): the points (numPoints (x, y, v)) projected onto
 * (cos angle, sin angle), times scale, offset so that the mean projection lands in bin bins / 2,
 * summing v. shifts (numAngles, may be NULL) receive the offsets; without points the histograms
 * are empty and the offsets bins / 2. */
PINPOINT_API void SILM_ProjectPointData(const float* points, int numPoints, int bins, float scale,
                                        int numAngles, const float* angles, float* histograms,
                                        float* shifts);
/* output[g * countB + h] = sum_n (Re q[n] / length)^2, q the inverse FFT of
 * FB_h FA_g / length^2 (FA_g conjugated unless convolve != 0): the energy of the circular
 * correlation (or convolution) of signal g of signalsA (countA x length floats) and signal h of
 * signalsB (countB x length). On the device. */
PINPOINT_API void SILM_SignalCorrelation(const float* signalsA, int countA, const float* signalsB,
                                         int countB, int length, float* output, int convolve);

/* ==== Localization queue exports ==== */

/* Queues that localize whole movies: each pushed frame is corrected by the camera calibration (when
 * calibrationOut is not NULL), searched for spots by a detector made from detectorFactory, cut into
 * one roisize x roisize ROI per spot (at most maxSpotsPerFrame per frame, later spots in raster
 * order dropped) and every ROI fitted by Poisson maximum likelihood (100 iterations, damping 0.1).
 * Per frame the queue stores one record per spot, an EstimationResult4 (x, y, I, bg; 2D Gaussian
 * of width sigma) or EstimationResult5 (x, y, z, I, bg; astigmatic 3D Gaussian, fitted from z =
 * -0.3 and +0.3, keeping the start with the strictly higher log-likelihood) with the estimate in ROI
 * coordinates: the frame position is roiPosition + (x, y). score is the detector's value of the
 * spot. A frame without spots gets an entry with no records. The queue is not started; read its
 * results with the IPQ_* functions. When calibrationOut is not NULL it receives the queue's camera
 * calibration (owned by the queue, set with sCMOS_SetCameraCalibration before IPQ_Start). The
 * factory is not kept and may be destroyed after the call. A NULL config, calibration or detector
 * factory, a sigma or calibration widths that are not positive, a roisize below 3 or larger than
 * the frame, maxSpotsPerFrame below 1, or a config with a frame below 1 x 1, a maxQueueLength below
 * 1 (callers wait while the length is at least it), numStreams outside 1 ... 64 or frameWindow
 * outside 1 ... 1024 return NULL with a last error. */
PINPOINT_API ImageProcessingQueueBase* Gauss2D_CreateImageQueue(
    const ImageQueueConfig* config, float sigma, int roisize, int maxSpotsPerFrame,
    ISpotDetectorFactory* detectorFactory, sCMOS_CalibrationTransform** calibrationOut);
PINPOINT_API ImageProcessingQueueBase* Gauss3D_CreateImageQueue(
    const ImageQueueConfig* config, const Gauss3D_Calibration* calibration, int roisize,
    int maxSpotsPerFrame, ISpotDetectorFactory* detectorFactory,
    sCMOS_CalibrationTransform** calibrationOut);

/* ==== Structured-illumination queue export ==== */

/* A queue for movies taken under params->numPatterns shifted sinusoidal patterns. Frame n closes the
 * window of frames n - W + 1 ... n (W = config->frameWindow): spots are detected (detector from
 * factory) in the window's average, one params->roisize ROI per spot (at most maxSpotsPerFrame) is
 * cut out of every frame of the window, and each spot is fitted with the modulated model (x, y, I,
 * bg; bg summed over one cycle of patterns) from a Gaussian fit of its summed frames, with
 * params->maxIterations steps and their bounds. Window frame f (0 the oldest, frame n - W + 1 + f)
 * is fitted with modulation[(n mod numPatterns + f) mod numPatterns]: for a movie whose frame k is
 * lit by pattern k mod numPatterns, pass the patterns rotated so that modulation[j] is pattern
 * (j - W + 1) mod numPatterns. A spot whose intensity fitted in any frame of its window (PSF fixed)
 * is below minFrameIntensity is left out, as is one whose fit made no step; the records of frame n
 * (EstimationResult4, frame position roiPosition + (x, y), score the detector's value, no
 * logLikelihood) keep the spot order. Frames 0 ... W - 2 get no entry; a frame without spots gets an
 * empty one. The queue is not started; read it with the IPQ_* functions. The factory is not kept.
 * A NULL params, config, factory or modulation, numPatterns below 1, a frame window below 1, a sigma
 * that is not positive, a roisize below 3 or larger than the frame, maxSpotsPerFrame below 1 or a
 * NaN minFrameIntensity return NULL with a last error. */
PINPOINT_API ImageProcessingQueueBase* SILM_CreateImageQueue(
    const SILM_ASW_Params* params, const ImageQueueConfig* config, ISpotDetectorFactory* factory,
    int maxSpotsPerFrame, float minFrameIntensity, const SILM_Modulation* modulation);

/* ==== Host localization pipeline ==== */

/* The Gaussian queues' localization on host threads, for callers without a device (or a cuda build
 * on a machine without a GPU): per frame the camera correction, the spot detector, one roisize ROI
 * per spot (at most maxSpotsPerFrame, the first in raster order; corners and edge pixels as the
 * queue's extractor) and the queue's fit (100 iterations), each frame on its own thread of the
 * worker pool. A frame's records equal the queue's records for it, in the same order. */
#ifdef __cplusplus
namespace pinpoint {
class HostLocalizer;
}
typedef pinpoint::HostLocalizer HostLocalizer;
#else
typedef struct HostLocalizer HostLocalizer;
#endif

/* A pipeline for width x height frames: the 2D model of width sigma (EstimationResult4 records) or
 * the astigmatic 3D model of *calibration (EstimationResult5 records), after the detector *detector
 * (copied). A NULL calibration or detector, a frame below 1 x 1, a sigma or calibration widths that
 * are not positive, a roisize below 3 or larger than the frame, maxSpotsPerFrame below 1 or an
 * invalid detector configuration return NULL with a last error. */
PINPOINT_API HostLocalizer* HostLocalizer_Create2D(int width, int height, float sigma, int roisize,
                                                   int maxSpotsPerFrame,
                                                   const SpotDetectorConfig* detector);
PINPOINT_API HostLocalizer* HostLocalizer_Create3D(int width, int height,
                                                   const Gauss3D_Calibration* calibration,
                                                   int roisize, int maxSpotsPerFrame,
                                                   const SpotDetectorConfig* detector);
PINPOINT_API void HostLocalizer_Destroy(HostLocalizer* localizer); /* NULL is ignored */
/* Camera maps as sCMOS_SetCameraCalibration (width x height floats each): frames localized by
 * later calls are corrected as (value - offset) / gain + variance / gain^2; without maps frames
 * are used as they are. NULL arguments, or maps sCMOS_SetCameraCalibration refuses, keep the maps
 * in force and record a last error. */
PINPOINT_API void HostLocalizer_SetCameraCalibration(HostLocalizer* localizer, const float* offset,
                                                     const float* gain, const float* variance);
/* Localizes numFrames frames (width x height floats each, one after another) numbered firstFrame,
 * firstFrame + 1, ...: writes their records in frame order into records (bufferBytes bytes, room
 * for numFrames x maxSpotsPerFrame records) and each record's frame number into frameNumbers (room
 * for as many); returns the number of records (frame position = roiPosition + (x, y) of estimate).
 * Several threads may call it at once with one localizer. A NULL localizer or array, negative
 * numFrames or firstFrame, or a buffer without that room return -1 with a last error and write
 * nothing. */
PINPOINT_API int HostLocalizer_LocalizeFrames(HostLocalizer* localizer, const float* frames,
                                              int numFrames, int firstFrame, void* records,
                                              int64_t bufferBytes, int32_t* frameNumbers);

#ifdef __cplusplus
} /* extern "C" */
#endif

#include "pinpoint/localizer.h"

#endif /* PINPOINT_PINPOINT_H */
