/* pinpoint - the movie localizer: one object that turns camera frames into table rows.
 *
 * A localizer is made from one settings record (the model, the camera, the detector, the ROI size,
 * the spot limit, where it runs, and for structured illumination the patterns). What the settings
 * leave open (the PSF width, the detection threshold) is resolved from the first frames pushed.
 * Frames of any supported pixel type are pushed in order; rows come out in frame order, one per
 * fit, in the one table layout (LocalizationRow) every writer of a localization table writes.
 * The CPU path and the device queue give the same rows.
 *
 *   LocalizerSettings s;
 *   Localizer_DefaultSettings(&s, width, height);
 *   s.offset = 100; s.gain = 2; s.readNoise = 1.5;
 *   Localizer* loc = Localizer_Create(&s);
 *   for each chunk of frames: Localizer_PushFrames(loc, pixels, FramePixel_U16, n, 1);
 *                             while ((n = Localizer_TakeRows(loc, rows, 4096)) > 0) write(rows, n);
 *   Localizer_Flush(loc); then take the last rows, read Localizer_GetSummary, Localizer_Destroy.
 *
 * Every function records a last error and returns its neutral value on failure (see pinpoint.h).
 * A localizer is used from one thread at a time.
 */
#ifndef PINPOINT_LOCALIZER_H
#define PINPOINT_LOCALIZER_H

#include "pinpoint/common.h"
#include "pinpoint/localize.h"
#include "pinpoint/spline.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The PSF model a localizer fits. */
typedef enum LocalizerModel {
  LocalizerModel_Gauss2D = 0, /* symmetric 2D Gaussian of width sigma: x, y, photons, bg */
  LocalizerModel_Gauss3D = 1, /* astigmatic 3D Gaussian of `calibration`: x, y, z, photons, bg */
  LocalizerModel_Silm = 2,    /* 2D Gaussian under structured illumination (`patterns`) */
  LocalizerModel_Gauss2DFreeSigma = 3, /* 2D Gaussian with its width fitted, from sigma: x, y,
                                          photons, bg, sigma (the row's sigmaX = sigmaY) */
  LocalizerModel_Spline = 4 /* cubic-spline PSF of `spline`: x, y, z (the spline's unit, um),
                               photons, bg; the rows' sigmaX and sigmaY are 0 (no width) */
} LocalizerModel;

/* Where a localizer runs. */
typedef enum LocalizerDevice {
  LocalizerDevice_Cpu = 0,  /* host threads, chunks of frames */
  LocalizerDevice_Queue = 1 /* the device's localization queue, numStreams frames in flight */
} LocalizerDevice;

/* The most structured-illumination patterns a localizer takes. */
#define LOCALIZER_MAX_PATTERNS 64

typedef struct LocalizerSettings {
  int32_t width, height;        /* frame size, pixels */
  int32_t model;                /* LocalizerModel */
  float sigma;                  /* 2D and SILM: PSF width in pixels (free sigma: where each fit starts);
                                   0: measured from the first frames */
  Gauss3D_Calibration calibration; /* Gauss3D */
  int32_t roisize;              /* 0: from sigma; else at least LOCALIZER_MIN_ROISIZE */
  float threshold;              /* detection threshold, photons; 0: from the first frames' noise */
  const SpotDetectorConfig* detector; /* NULL: the default filters for sigma */
  int32_t maxSpotsPerFrame;     /* 0: as many as a frame can hold (nothing dropped) */
  int32_t device;               /* LocalizerDevice */
  int32_t numStreams;           /* queue: frames in flight (default 3) */
  /* Camera: counts = offset + gain * photons + read noise, one value each, or (all three maps
   * given, width x height floats each, copied at Localizer_Create) per pixel. */
  float offset, gain, readNoise;
  const float* offsetMap;
  const float* gainMap;
  const float* varianceMap;     /* counts^2 */
  /* Structured illumination: frame k of the movie is lit by patterns[k mod numPatterns]; frames
   * are fitted window by window (frameWindow frames, 0: numPatterns). relint may have any scale. */
  const SILM_Modulation* patterns;
  int32_t numPatterns;
  int32_t frameWindow;
  float minFrameIntensity;      /* photons a spot must show in each frame of its window */
  int32_t maxIterations;        /* SILM fit steps (0: 50); the Gaussian fits take 100 */
  int32_t keepAll;              /* nonzero: keep every fit; else only fits that pass the row rule */
  int32_t maxQueueLength;       /* queue: frames waiting before a push waits (0: 20) */
  /* Spline: the calibration (coefficients copied at Localizer_Create). The fit ROI (roisize, or
   * the default from the spline's width at its sharpest plane, at most the spline's ROI) must lie
   * within the spline's ROI. */
  const SplineCalibration* spline;
} LocalizerSettings;

/* One localization, the table layout every writer uses. Positions in pixels of the frame (pixel
 * (column c, row r) centred at x = c, y = r); z in the calibration's unit (0 in 2D); photons and
 * bg (photons per pixel, per frame) after the camera correction; crlb* the Cramer-Rao bounds;
 * sigmaX, sigmaY the PSF width at the fit; score the detector's value of the spot. */
typedef struct LocalizationRow {
  int32_t frame; /* counted from 0 in push order */
  float x, y, z;
  float photons, bg;
  float crlbX, crlbY, crlbZ, crlbPhotons, crlbBg;
  float sigmaX, sigmaY;
  float logLikelihood;
  int32_t iterations;
  float score;
  int32_t status; /* FitStatus */
  int32_t roiX, roiY; /* corner of the fitted ROI in the frame */
} LocalizationRow;

/* What a localizer resolved and counted. */
typedef struct LocalizerSummary {
  LocalizationSettings settings; /* detector (roisize, threshold) and sigma as resolved */
  int32_t resolved;              /* nonzero once the settings are resolved */
  int32_t thresholdFrames;       /* frames the automatic threshold came from (0: given) */
  int32_t maxSpotsPerFrame;      /* the spot limit in force */
  int32_t frameWindow;           /* frames per fit (1 but for SILM) */
  int64_t framesPushed;
  int64_t framesDone;            /* frames whose rows are out (or ready) */
  int64_t rowsKept;              /* rows handed out or ready */
  int64_t fitsDropped;           /* fits that failed the row rule (0 with keepAll) */
  int64_t spotsDropped;          /* spots beyond maxSpotsPerFrame, never fitted */
  int64_t framesAbandoned;       /* frames the queue could not localize (see Localizer_GetQueueError) */
} LocalizerSummary;

#ifdef __cplusplus
namespace pinpoint {
class Localizer;
}
typedef pinpoint::Localizer Localizer;
#else
typedef struct Localizer Localizer;
#endif

/* The defaults for width x height frames: 2D model with sigma measured, everything resolved from
 * the first frames, no camera correction (offset 0, gain 1), the CPU path, 3 streams. */
PINPOINT_API void Localizer_DefaultSettings(LocalizerSettings* settings, int width, int height);

/* The row rule: a fit is kept when its status is FitStatus_Converged, its bounds are finite, its
 * photons positive and its position inside the frame. */
PINPOINT_API int Localizer_KeepsRow(const LocalizationRow* row, int width, int height);

/* The smallest ROI side a localizer takes: the fits hold positions to [2, roisize - 1] in ROI
 * pixels and the ROI's corner lies roisize / 2 pixels before the spot's pixel, so below 6 a spot on
 * its pixel sits on (or beyond) the limit and its fit is held there. */
#define LOCALIZER_MIN_ROISIZE 6

/* A localizer for settings (copied, maps and patterns too). Invalid settings return NULL with a
 * last error naming the field. */
PINPOINT_API Localizer* Localizer_Create(const LocalizerSettings* settings);
PINPOINT_API void Localizer_Destroy(Localizer* localizer); /* NULL is ignored */

/* Pushes numFrames frames (width x height values of pixelType each, FramePixelType, one after
 * another). wait != 0: returns when all are taken (it localizes or waits for room as needed);
 * wait == 0: takes what fits now and returns at once. Returns the frames taken (0: full), or -1
 * with a last error (nothing taken) for invalid arguments, a frame with a NaN or infinite pixel
 * (named with its frame number), or a failure of the pipeline. */
PINPOINT_API int Localizer_PushFrames(Localizer* localizer, const void* pixels, int pixelType,
                                      int numFrames, int wait);

/* Localizes every frame pushed so far (resolving the settings first on a movie shorter than the
 * frames they are resolved from): their rows are ready when it returns, and a frame the queue could
 * not localize is counted as abandoned. More frames may be pushed afterwards. Returns 1, or 0 with
 * a last error. */
PINPOINT_API int Localizer_Flush(Localizer* localizer);

/* New per-pixel camera maps (width x height floats each: offset and gain in counts and counts per
 * photon, variance in counts^2; copied) for the frames pushed from now on; the frames pushed before
 * are localized with the maps they were pushed under (the call flushes them first). Maps with a
 * non-finite offset, a gain that is not positive and finite or a negative or non-finite variance
 * keep the maps in force. Returns 1, or 0 with a last error. */
PINPOINT_API int Localizer_SetCameraMaps(Localizer* localizer, const float* offset, const float* gain,
                                         const float* variance);

/* Moves up to maxRows rows of finished frames, in frame order, into rows; returns how many, or -1
 * with a last error. */
PINPOINT_API int Localizer_TakeRows(Localizer* localizer, LocalizationRow* rows, int maxRows);

PINPOINT_API int Localizer_GetSummary(Localizer* localizer, LocalizerSummary* summary);

/* The queue's last error ("" when none, or on the CPU path); valid until the next call. */
PINPOINT_API const char* Localizer_GetQueueError(Localizer* localizer);

/* What a user should know of how the settings were resolved ("" when nothing), e.g. a width that
 * could not be measured and the width used instead; valid until the next call. */
PINPOINT_API const char* Localizer_GetNote(Localizer* localizer);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PINPOINT_LOCALIZER_H */
