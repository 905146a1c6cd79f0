#pragma once
// Pieces of the spot detector: the spot test (for one pixel, and lane by lane for the row form's
// vectors), the per-pixel bodies and filter sequence of the per-pixel form, and the argument
// checks of both detector classes.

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

// Per pixel: its own index y * width + x if it is a spot, else -1. With r = roisize and h = r / 2
// the border rule keeps the ROI with corner (x - h, y - h) inside columns 1 ... W - 3 and rows
// 1 ... H - 3.
struct SpotCandidatePixel {
  PitchedImage<float> difference, maximum;
  int* candidates;
  int roisize;
  float minIntensity, maxIntensity;

  PINPOINT_HD void operator()(int x, int y) const {
    const int width = difference.width, height = difference.height;
    const int h = roisize / 2, rest = roisize - h;
    const bool spot = PassesSpotTest(difference(x, y), maximum(x, y), minIntensity, maxIntensity) &
                      (x > h) & (y > h) & (x + rest < width - 1) & (y + rest < height - 1);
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

// The filter steps of the per-pixel form, with the image operations on either form of images:
// first box filter minus the second into `difference`, its maximum filter into `maximum`.
template <typename Image, typename... Stream>
void FilterFrame(const Image& frame, Image& scratch, Image& difference, Image& smoothed,
                 Image& maximum, const SpotDetectorConfig& config, Stream... stream) {
  UniformFilter2D(frame, scratch, difference, config.uniformFilter1Size, stream...);
  UniformFilter2D(frame, scratch, smoothed, config.uniformFilter2Size, stream...);
  ApplyBinaryOperator2D(difference, smoothed, difference, Minus{}, stream...);
  ComparisonFilter2D(difference, scratch, maximum, config.maxFilterSize, Maximum{}, stream...);
}

template <typename Image>
SpotCandidatePixel CandidateBody(const Image& difference, const Image& maximum, int* candidates,
                                 const SpotDetectorConfig& config) {
  return {difference.View(), maximum.View(), candidates, config.roisize, config.minIntensity,
          config.maxIntensity};
}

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
