/* pinpoint - structured samples: emitter sites on known structures, for simulated movies that
 * show what a super-resolution image resolves.
 *
 * The structures - small grids of sites, or rings of sites - lie on a square lattice across the
 * camera frame, each whole structure at least `border` pixels inside it. Sites are (x, y, z)
 * in frame pixels (pixel centres at integers), z = 0, ready for MovieSim_Create's emitters.
 *
 *   StructuredSample s;
 *   StructuredSample_Default(&s, SampleStructure_Grid, 64, 64, 100);
 *   int n = StructuredSample_Sites(&s, NULL, 0);
 *   StructuredSample_Sites(&s, xyz, n);    (3 * n floats)
 *
 * Every function records a last error and returns its neutral value on failure (see pinpoint.h).
 */
#ifndef PINPOINT_SAMPLE_H
#define PINPOINT_SAMPLE_H

#include "pinpoint/common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum SampleStructure {
  SampleStructure_Grid = 0,  /* sitesX x sitesY sites, siteSpacingNm apart along x and y */
  SampleStructure_Rings = 1  /* sitesPerRing sites evenly spaced on a circle of radiusNm */
} SampleStructure;

typedef struct StructuredSample {
  int32_t structure;         /* SampleStructure */
  int32_t width, height;     /* the camera frame, pixels */
  float pixelSizeNm;         /* camera pixel size */
  float siteSpacingNm;       /* grid: distance of neighbouring sites (default 20) */
  int32_t sitesX, sitesY;    /* grid: sites per row and per column (default 4 x 3) */
  float radiusNm;            /* rings: radius (default 50) */
  int32_t sitesPerRing;      /* rings: sites on each (default 8) */
  float structureSpacingNm;  /* the lattice of the structures' centres (default 1000) */
  float border;              /* pixels kept free at the frame's edges (default 4) */
} StructuredSample;

/* The defaults above for a structure and a width x height frame of pixelSizeNm pixels. */
PINPOINT_API void StructuredSample_Default(StructuredSample* sample, int32_t structure,
                                           int32_t width, int32_t height, float pixelSizeNm);

/* Writes the sample's sites (3 floats each) into xyz, structure after structure, and returns their
 * number; with xyz NULL (capacity 0) only returns the number. -1 on error (capacity too small, a
 * sample that cannot be placed: no structure fits in the frame). */
PINPOINT_API int StructuredSample_Sites(const StructuredSample* sample, float* xyz, int32_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* PINPOINT_SAMPLE_H */
