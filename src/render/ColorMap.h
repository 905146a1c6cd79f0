#pragma once
// The colour map of colour-by-z images: perceptually uniform, lightness rising monotonically from
// a dark blue-violet through teal and green to yellow (the widely used "viridis" map, as linear
// interpolation between nine of its samples).

namespace pinpoint::render {

struct Rgb {
  float r, g, b;  // in [0, 1]
};

// The colour at t in [0, 1] (values outside are clamped).
Rgb MapColour(float t);

}  // namespace pinpoint::render
