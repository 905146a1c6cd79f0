#pragma once
// The density of a render: every localization adds a total weight of 1, spread as a Gaussian
// integrated over each output pixel (of its precision, or of a fixed width; at least
// kMinBlurPixels wide) or counted into the pixel that holds it. With colour by z, three more
// planes sum the weight times the red, green and blue of the localization's z colour.
//
// The image is drawn in bands of rows on the worker pool; each band adds its localizations in
// their input order, so the result does not depend on the thread count.

#include "render/RenderFrame.h"

namespace pinpoint::render {

// The narrowest Gaussian drawn, in output pixels: a localization more precise than the output
// pixels still shows as a spot of its own.
constexpr float kMinBlurPixels = 0.5f;

// Draws into `density` (frame.densityPlanes planes of frame.Pixels() floats, overwritten).
// Returns the number of localizations drawn.
int DrawDensity(const RenderSettings& settings, const RenderFrame& frame,
                const RenderLocalizations& locs, float* density);

}  // namespace pinpoint::render
