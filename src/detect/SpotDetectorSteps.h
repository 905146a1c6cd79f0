#pragma once
// Pieces of the spot detector: the spot test (for one pixel, and lane by lane for the row form's
// vectors), the border rules, the per-pixel bodies of the per-pixel form, and the argument checks of both detector
// classes.

#include "core/DeviceImage.h"
#include "core/HostDevice.h"
#include "core/StringUtil.h"
#include "detect/ImagePixelBodies.h"

#include <pinpoint/pinpoint.h>

#include <stdexcept>

namespace pinpoint::detection {

// A pixel's values pass the spot test when its difference value d equals its maximum-filter value m
// (exactly) and m lies strictly between the thresholds. Bitwise & evaluates every test: no
// branches, so loops over pixels vectorise; on vectors of floats it tests lane by lane.
template <typename T>
PINPOINT_HD auto PassesSpotTest(T d, T m, T minIntensity, T maxIntensity) {
  return (d == m) & (m > minIntensity) & (m < maxIntensity);
}

// The pixels next to the frame's edges that cannot hold a spot: columns x < low and
// x > width - 1 - high, and the rows likewise.
struct SpotBorder {
  int low, high;
};

// The rule of the exported single-frame detector: with r = roisize and h = r / 2, the ROI with
// corner (x - h, y - h) lies inside columns 1 ... W - 3 and rows 1 ... H - 3.
PINPOINT_HD inline SpotBorder RoiInsideBorder(int roisize) {
  const int h = roisize / 2;
  return {h + 1, roisize - h + 1};
}

// The movie pipeline's rule: every pixel can hold a spot; its ROI is placed into the frame by the
// extraction (detect/roi/RoiExtraction.h).
constexpr SpotBorder kNoBorder{0, 0};

// Per pixel: its own index y * width + x if it is a spot, else -1.
struct SpotCandidatePixel {
  PitchedImage<float> difference, maximum;
  int* candidates;
  SpotBorder border;
  float minIntensity, maxIntensity;

  PINPOINT_HD void operator()(int x, int y) const {
    const int width = difference.width, height = difference.height;
    const bool spot = PassesSpotTest(difference(x, y), maximum(x, y), minIntensity, maxIntensity) &
                      (x >= border.low) & (y >= border.low) & (x < width - border.high) &
                      (y < height - border.high);
    candidates[y * width + x] = spot ? y * width + x : -1;
  }
};

// The difference value of each listed spot, read from the maximum image (equal at a spot).
struct GatherIntensity {
  const int* indices;
  PitchedImage<float> maximum;
  float* intensities;
  PINPOINT_HD void operator()(int i) const {
    const int k = indices[i];
    if (k >= 0) intensities[i] = maximum(k % maximum.width, k / maximum.width);
  }
};

inline void RequireFrameSize(const char* who, int width, int height, int frameWidth, int frameHeight) {
  if (frameWidth != width || frameHeight != height)
    throw std::invalid_argument(SPrintf("%s: a %d x %d frame for a detector of %d x %d", who,
                                        frameWidth, frameHeight, width, height));
}

inline int CheckedWidth(int width, int height) {
  if (width < 1 || height < 1)
    throw std::invalid_argument(
        SPrintf("spot detector: frame size must be at least 1 x 1, got %d x %d", width, height));
  return width;
}

}  // namespace pinpoint::detection
