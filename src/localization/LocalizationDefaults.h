#pragma once
// The defaults of a localization run, in one place for the command-line tool and the Python
// package: camera frames in photons, detector filter sizes and ROI size from the PSF width, the
// PSF width measured from the movie when it is not given, the detection threshold from a frame's
// own noise, and the status of a queue's fit records.
//
// Filters (all odd, so they centre on the pixel): the first box filter matches the PSF core
// (about 2 sigma, at least 3), the second averages the local background over about 7 sigma (at
// least two pixels wider than the first), and the maximum filter spans about 4 sigma (at least 3),
// so two spots closer than about 2 sigma count as one. The ROI reaches about 2.5 sigma on each side
// of the centre pixel, and is at least 7 pixels wide (the fits hold positions to [2, roisize - 1]).
//
// Threshold: the detector compares the difference of the two box filters with it. On a flat
// background with per-pixel noise s that difference has the standard deviation
// s * sqrt(1/n1^2 - 1/n2^2) (the first box lies inside the second). s is measured from differences
// of horizontally neighbouring pixels (their root mean square, leaving out differences beyond six
// times their median, so spots barely move it), in photons (counts divided by the gain), and the
// threshold is kThresholdSigmas of that deviation.
//
// Settings (ResolveSettings): what the caller gave stands; a width not given is measured from the
// first kSigmaFrames frames (the kSigmaSpots brightest spots, found by the detector for a width of
// kSigmaGuess, whose ROI holds spots up to about twice as wide); a threshold not given is the
// median of the thresholds suggested on each of the first kThresholdFrames frames that show noise,
// in photons (gain 1), with the run's own detector. A frame shows noise when its noise is above
// kDarkNoiseFraction of the noisiest of them: a dark frame (shutter closed, every pixel at the
// camera offset) or one of read noise only would set a threshold far below the movie's.

#include "pinpoint/pinpoint.h"

#include <vector>

namespace pinpoint::localization {

constexpr float kThresholdSigmas = 6.0f;
constexpr int kSigmaFrames = LOCALIZE_SIGMA_FRAMES;
constexpr int kSigmaSpots = 200;
constexpr float kSigmaGuess = 1.5f;
constexpr int kThresholdFrames = 10;
constexpr float kDarkNoiseFraction = 0.25f;

int DefaultRoisize(float sigma);
// roisize 0 takes DefaultRoisize(sigma); minIntensity is left 0 and maxIntensity +inf.
SpotDetectorConfig DefaultDetectorConfig(float sigma, int roisize);
// Per-pixel noise of a frame in counts (0 for a frame without two columns).
float EstimatePixelNoise(const float* frame, int width, int height);
float SuggestThreshold(const float* frame, int width, int height, float gain,
                       const SpotDetectorConfig& config);

// The threshold from the first min(numFrames, kThresholdFrames) frames (see above) and the number
// of frames its median is taken over (0 when no frame shows noise: then the floor of a noiseless
// frame).
struct ThresholdSuggestion {
  float threshold;
  int frames;
};
ThresholdSuggestion SuggestThresholdFromFrames(const float* frames, int numFrames, int width,
                                               int height, const SpotDetectorConfig& config);
// The same in two steps, so one measurement of the frames' noise serves several detectors:
// EstimatePixelNoise of each of the first min(numFrames, kThresholdFrames) frames, and the
// threshold suggested from those noises.
std::vector<float> FrameNoises(const float* frames, int numFrames, int width, int height);
ThresholdSuggestion SuggestThresholdFromNoises(const std::vector<float>& noise, const SpotDetectorConfig& config);

// (counts - offset) / gain of numFrames frames of width x height pixels of pixelType (a
// FramePixelType); offset and gain are one
// value each or, perPixel, width x height maps. Checks every argument before it writes.
void FramesToPhotons(const void* pixels, int pixelType, int numFrames, int width, int height,
                     const float* offset, const float* gain, bool perPixel, float* photons);

// sigma 0: measured from the frames; threshold < 0: suggested on the first frames
// (SuggestThresholdFromFrames); detector null: the default for sigma and roisize. See
// Localize_ResolveSettings. thresholdFrames (when not null) gets the frames the threshold was
// suggested from, 0 for a given one.
LocalizationSettings ResolveSettings(const float* photons, int numFrames, int width, int height,
                                     float sigma, int roisize, float threshold,
                                     const SpotDetectorConfig* detector,
                                     int* thresholdFrames = nullptr);

}  // namespace pinpoint::localization
