/* pinpoint - simulated camera movies of blinking emitters with their ground truth. */
#ifndef PINPOINT_SIMULATE_H
#define PINPOINT_SIMULATE_H

#include "pinpoint/common.h"

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PINPOINT_SIMULATE_H */
