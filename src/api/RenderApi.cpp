// Exported rendering functions: argument checks and the calls into the renderer, each body
// guarded.

#include "api/Guard.h"
#include "core/ArgumentChecks.h"
#include "render/Contrast.h"
#include "render/DensityRenderer.h"
#include "render/ScaleBar.h"

#include <pinpoint/render.h>

namespace {

using pinpoint::RequireNotNull;
using pinpoint::render::FrameOf;

}  // namespace

extern "C" {

// Turns localizations into an image in two steps that share one settings record. A caller fills
// the settings, asks for the buffer sizes, draws the density into its own buffer and then passes
// that buffer to the contrast step. Each step derives the frame again from the settings, so these
// must stay the same between calls for the buffers to fit.
void Render_DefaultSettings(RenderSettings* settings, int32_t width, int32_t height) {
  pinpoint::api::Guarded("Render_DefaultSettings", [&] {
    RequireNotNull(settings, "settings");
    *settings = RenderSettings{};
    settings->width = width;
    settings->height = height;
    settings->zoom = 10;
    settings->blur = RenderBlur_Precision;
    settings->percentile = 99.5f;
  });
}

int Render_GetImageSize(const RenderSettings* settings, int32_t* width, int32_t* height,
                        int32_t* densityPlanes, int32_t* imageChannels) {
  return pinpoint::api::Guarded("Render_GetImageSize", -1, [&] {
    RequireNotNull(settings, "settings");
    const pinpoint::render::RenderFrame frame = FrameOf(*settings);
    // Each output is optional: a null pointer skips that value, so a caller can ask for the plane
    // count alone.
    if (width) *width = frame.width;
    if (height) *height = frame.height;
    if (densityPlanes) *densityPlanes = frame.densityPlanes;
    if (imageChannels) *imageChannels = frame.imageChannels;
    // Success is 0 here because the fallback for a failed call is -1.
    return 0;
  });
}

int Render_Density(const RenderSettings* settings, const RenderLocalizations* locs, float* density) {
  return pinpoint::api::Guarded("Render_Density", -1, [&] {
    RequireNotNull(settings, "settings");
    RequireNotNull(locs, "locs");
    // Only the two records are checked here, because they are dereferenced in this call; density
    // is passed on as it came.
    return pinpoint::render::DrawDensity(*settings, FrameOf(*settings), *locs, density);
  });
}

float Render_Contrast(const RenderSettings* settings, const float* density, float* image) {
  return pinpoint::api::Guarded("Render_Contrast", -1.0f, [&] {
    RequireNotNull(settings, "settings");
    RequireNotNull(density, "density");
    RequireNotNull(image, "image");
    return pinpoint::render::ApplyContrast(*settings, FrameOf(*settings), density, image);
  });
}

float Render_ScaleBarLength(float imageWidthNm) {
  return pinpoint::api::Guarded("Render_ScaleBarLength", -1.0f,
                                [&] { return pinpoint::render::ScaleBarLength(imageWidthNm); });
}

}  // extern "C"
