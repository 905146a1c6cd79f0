/* pinpoint - simulated data drawn with the pupil-function PSF (pupil.h) instead of the fit models:
 * 3D movies of blinking emitters, and bead z-stacks for calibrations.
 *
 * Units as in simulate.h: x, y in pixels of the frame (pixel centres at integers), z in um (the
 * astigmatic calibration's unit); the pupil is computed at z * 1000 nm from focus. Each emitter is
 * drawn into a patch of pupil.roisize pixels a side around its pixel; the pupil PSF holds the
 * fraction of the light that falls into the patch, so a spot shows slightly fewer than `photons`
 * in the frame (its truth record holds `photons`). A pupil gridSize of 0 is chosen here: the
 * smallest power of 2 that is at least 2 * roisize * oversample and whose field spans 12.8 um (so
 * the tails of defocused spots do not fold back into the patch). */
#ifndef PINPOINT_SIMULATE_PUPIL_H
#define PINPOINT_SIMULATE_PUPIL_H

#include "pinpoint/common.h"
#include "pinpoint/pupil.h"
#include "pinpoint/simulate.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
namespace pinpoint::simulation {
class PupilMovieSimulator;
}
typedef pinpoint::simulation::PupilMovieSimulator PupilMovieSimulator;
#else
typedef struct PupilMovieSimulator PupilMovieSimulator;
#endif

/* A movie simulator as MovieSim_Create, the spots drawn with the pupil PSF at each emitter's z:
 * config's astigmatic, sigma and calibration are not used, random emitters get z uniform in
 * [zMin, zMax] um, given emitters are (x, y, z) triplets; structured illumination (numPatterns)
 * is not offered. NULL with a last error for an invalid configuration or pupil. */
PINPOINT_API PupilMovieSimulator* PupilMovieSim_Create(const MovieSimConfig* config,
                                                       const PupilPSFParams* pupil,
                                                       const float* emitters);
PINPOINT_API void PupilMovieSim_Destroy(PupilMovieSimulator* sim); /* NULL is ignored */
/* As MovieSim_SetCameraMaps. */
PINPOINT_API void PupilMovieSim_SetCameraMaps(PupilMovieSimulator* sim, const float* offset,
                                              const float* gain, const float* variance);
/* As MovieSim_NextFrame. */
PINPOINT_API int PupilMovieSim_NextFrame(PupilMovieSimulator* sim, uint16_t* frame,
                                         GroundTruthSpot* truth, int truthCapacity);
/* The emitters' (x, y, z), numEmitters triplets; 1, or 0 with a last error. */
PINPOINT_API int PupilMovieSim_GetEmitters(PupilMovieSimulator* sim, float* xyz);

/* A z-stack of fixed beads: bead b sits at (x_b, y_b) with its own z offset dz_b (uniform in
 * [-zSpread / 2, zSpread / 2] um), and frame k shows it with the pupil PSF at
 * z = zStart + k * zStep + dz_b um from focus. Beads lie at least `border` pixels inside the frame
 * and at least minSeparation pixels apart; every frame has `photons` per bead and `background` per
 * pixel before the camera (simulate.h's camera model). */
typedef struct BeadStackConfig {
  int32_t width, height;
  int32_t numBeads;
  int32_t numFrames;
  uint32_t seed;
  float photons;    /* expected photons of a bead in each frame */
  float background; /* expected photons per pixel */
  float zStart;     /* um: focus of frame 0 relative to the beads */
  float zStep;      /* um between frames (may be negative) */
  float zSpread;    /* um: range of the beads' own z offsets (0: all at one z) */
  float border;     /* pixels */
  float minSeparation; /* pixels */
  MovieSimCamera camera;
} BeadStackConfig;

/* Renders the stack: frames receives numFrames * height * width counts (frame-major), truth
 * numFrames * numBeads records (frame k's beads at k * numBeads ...: frame, x, y, z of the bead in
 * that frame, photons). Returns 1, or 0 with a last error naming the field, nothing written. */
PINPOINT_API int BeadStack_Simulate(const BeadStackConfig* config, const PupilPSFParams* pupil,
                                    uint16_t* frames, GroundTruthSpot* truth);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PINPOINT_SIMULATE_PUPIL_H */
