/* pinpoint - the scalar pupil-function PSF: a reference model of a real microscope's spot for
 * testing fits and calibrations against data that no fit model produced.
 *
 * The pupil of numerical aperture NA is sampled on a gridSize x gridSize grid of lateral spatial
 * frequencies (unit amplitude inside NA / wavelength, 0 outside); its phase is the Zernike wavefront
 * of the aberrations plus the defocus of an emitter z nm from the focal plane in a medium of
 * refractive index n (k_z z, k_z = sqrt((2 pi n / wavelength)^2 - k^2)) and the lateral shift of the
 * emitter. The field is the inverse FFT of that pupil (the library's FFTs, on the host or the
 * device), the PSF is |field|^2 normalised to a total energy of 1 over the whole computed field
 * (so a ROI holds the fraction of the light that falls into it), sampled `oversample` times per
 * pixel and axis and binned into pixels.
 *
 * Zernike coefficients are RMS wavefront in nm with the unit-RMS (Noll) normalisation, rho the
 * pupil radius fraction and theta the pupil angle from the x axis:
 *   defocus           sqrt(3) (2 rho^2 - 1)
 *   astigmatism       sqrt(6) rho^2 cos(2 theta)    (x and y focal lines apart along z)
 *   obliqueAstigmatism sqrt(6) rho^2 sin(2 theta)
 *   comaX, comaY      sqrt(8) (3 rho^3 - 2 rho) cos(theta), sin(theta)
 *   spherical         sqrt(5) (6 rho^4 - 6 rho^2 + 1)
 */
#ifndef PINPOINT_PUPIL_H
#define PINPOINT_PUPIL_H

#include "pinpoint/common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PupilPSFParams {
  float numericalAperture;
  float wavelength;      /* emission wavelength in vacuum, nm */
  float refractiveIndex; /* of the medium the emitter sits in; at least the NA */
  float pixelSize;       /* nm in the sample plane */
  int32_t roisize;       /* pixels per side of the computed images */
  int32_t oversample;    /* samples per pixel and axis (1 ... 16) */
  int32_t gridSize;      /* FFT size; at least 2 * roisize * oversample */
  float defocus, astigmatism, obliqueAstigmatism, comaX, comaY, spherical; /* nm RMS */
} PupilPSFParams;

#ifdef __cplusplus
namespace pinpoint {
class PupilPSF;
}
typedef pinpoint::PupilPSF PupilPSF;
#else
typedef struct PupilPSF PupilPSF;
#endif

/* NA 1.3, 680 nm, n 1.33, 100 nm pixels, 16 x 16 ROI, 4 x oversampled, 256 grid, no aberration. */
PINPOINT_API void PupilPSF_DefaultParams(PupilPSFParams* params);
/* NULL with a last error naming the field for parameters that cannot be computed (NA above n,
 * samples too coarse for the pupil: pixelSize / oversample must be below wavelength / (2 NA), a grid
 * smaller than 2 * roisize * oversample or not a power of 2, non-finite coefficients). */
PINPOINT_API PupilPSF* PupilPSF_Create(const PupilPSFParams* params);
PINPOINT_API void PupilPSF_Destroy(PupilPSF* psf); /* NULL is ignored */
/* images receives numSpots images of roisize x roisize (pixel r * roisize + c) of the emitters at
 * xyz (numSpots x 3: x, y in pixels of the ROI, pixel (c, r) centred at (c, r); z in nm from focus),
 * on the device when cuda != 0. Returns 1, or 0 with a last error. */
PINPOINT_API int PupilPSF_Compute(PupilPSF* psf, int numSpots, const float* xyz, float* images,
                                  int cuda);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PINPOINT_PUPIL_H */
