/* pinpoint - super-resolution images of a localization table.
 *
 * An image covers the whole camera frame the table was localized in (width x height camera
 * pixels), zoomed: it has ceil(width * zoom) x ceil(height * zoom) output pixels, whatever part of
 * the frame the localizations fill. Camera pixel (0, 0) is centred at x = y = 0, so the image
 * spans x in [-0.5, width - 0.5) and the same in y.
 *
 * Two steps:
 *   Render_Density: every localization adds a total weight of 1 - spread as a Gaussian of its own
 *     precision (crlbX, crlbY) or of one fixed width, integrated over each output pixel, or
 *     counted into the pixel that holds it (histogram). Gaussians are at least half an output
 *     pixel wide. With colorByZ the density carries three more planes: the weight times the
 *     red, green and blue of the localization's z on a perceptual colour map (dark blue-violet at
 *     zMin, through teal and green, to yellow at zMax).
 *   Render_Contrast: the display image, values in [0, 1]: the given percentile of the non-zero
 *     density pixels maps to 1 (denser pixels saturate); with colorByZ each pixel shows the
 *     weighted mean colour of its localizations at that brightness (RGB, interleaved).
 *
 *   RenderSettings s;
 *   Render_DefaultSettings(&s, 256, 256);
 *   s.zoom = 10;
 *   Render_GetImageSize(&s, &w, &h, &planes, &channels);
 *   Render_Density(&s, &locs, density);        (planes * w * h floats)
 *   Render_Contrast(&s, density, image);       (channels * w * h floats)
 *
 * Every function records a last error and returns its neutral value on failure (see pinpoint.h).
 */
#ifndef PINPOINT_RENDER_H
#define PINPOINT_RENDER_H

#include "pinpoint/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How a localization is spread over the image. */
typedef enum RenderBlur {
  RenderBlur_Precision = 0, /* a Gaussian of its crlbX, crlbY */
  RenderBlur_Fixed = 1,     /* a Gaussian of width `sigma` */
  RenderBlur_Histogram = 2  /* counted into one pixel */
} RenderBlur;

/* The largest image the renderer makes, in output pixels. */
#define RENDER_MAX_PIXELS (1 << 28)

typedef struct RenderSettings {
  int32_t width, height; /* the camera frame, camera pixels */
  float zoom;            /* output pixels per camera pixel */
  int32_t blur;          /* RenderBlur */
  float sigma;           /* RenderBlur_Fixed: the width of every localization, camera pixels */
  int32_t colorByZ;      /* nonzero: colour by z (4 density planes, RGB image) */
  float zMin, zMax;      /* the z mapped to the colour map's ends; zMin >= zMax: the smallest and
                            largest z drawn */
  float percentile;      /* contrast: this percentile of the non-zero density pixels is full
                            scale, in (0, 100] */
} RenderSettings;

/* The localizations: `count` values per array, positions and precisions in camera pixels. z is
 * read only with colorByZ, crlbX and crlbY only for RenderBlur_Precision (NULL otherwise is
 * fine). A localization is drawn when its position lies in the frame and the values it needs
 * are finite (precisions not negative); the others are left out. */
typedef struct RenderLocalizations {
  int32_t count;
  const float* x;
  const float* y;
  const float* z;
  const float* crlbX;
  const float* crlbY;
} RenderLocalizations;

/* Precision blur, zoom 10, percentile 99.5, no colour, for a width x height frame. */
PINPOINT_API void Render_DefaultSettings(RenderSettings* settings, int32_t width, int32_t height);

/* The image size for `settings` (checked): width and height in output pixels, the number of
 * density planes (1, or 4 with colorByZ) and of image channels (1 or 3). Returns 0, -1 on error. */
PINPOINT_API int Render_GetImageSize(const RenderSettings* settings, int32_t* width,
                                     int32_t* height, int32_t* densityPlanes,
                                     int32_t* imageChannels);

/* Draws the localizations into `density` (densityPlanes * width * height floats, plane after
 * plane, rows of output pixels). Returns the number of localizations drawn, -1 on error. The
 * result does not depend on the number of threads. */
PINPOINT_API int Render_Density(const RenderSettings* settings, const RenderLocalizations* locs,
                                float* density);

/* The display image of a density from Render_Density with the same settings: imageChannels *
 * width * height floats in [0, 1] (RGB interleaved). Returns the density value that maps to full
 * scale (0 when the density is empty), -1 on error. */
PINPOINT_API float Render_Contrast(const RenderSettings* settings, const float* density,
                                   float* image);

/* A scale bar for an image `imageWidthNm` wide: the largest length of 1, 2 or 5 times a power of
 * ten nm that is at most a fifth of the width. Returns it in nm, -1 on error. */
PINPOINT_API float Render_ScaleBarLength(float imageWidthNm);

#ifdef __cplusplus
}
#endif

#endif /* PINPOINT_RENDER_H */
