#pragma once
// Measures the PSF width of a movie from its own spots, for a localization run whose width the
// user did not give:
//
//   1. the spots of every frame are detected (the host spot detector with the caller's settings);
//   2. the brightest maxSpots of them over all frames, by detector score, are kept;
//   3. each is fitted with the free-width Gaussian (x, y, I, bg, sigma) through EstimateSpot,
//      starting from the ROI's centroid, edge background and second-moment width;
//   4. the width is the median of the fits that converged (not held at a position or width bound,
//      not out of iterations), which neighbours in a ROI, hot pixels and dim fits barely move.
//
// Frames are in photons (offset subtracted, divided by the gain): the fit is a Poisson likelihood.

#include <pinpoint/pinpoint.h>

namespace pinpoint::localization {

struct SigmaMeasurement {
  float sigma;       // median width of the converged fits, pixels
  int spotsFitted;   // the brightest spots kept
  int fitsUsed;      // of those, the converged fits the median is taken over
};

// Positions are held within [2, roisize - 1] as in every Gaussian fit, so a spot centred in its ROI
// needs roisize >= kMinSigmaRoisize to move half a pixel either way.
constexpr int kMinSigmaRoisize = 7;
constexpr int kSigmaFitMaxIterations = 100;

// Throws std::invalid_argument for invalid arguments and std::runtime_error when no spot is found
// or no fit converges; nothing is written then.
SigmaMeasurement MeasureSigma(const float* frames, int numFrames, int width, int height,
                              const SpotDetectorConfig& detector, int maxSpots);

}  // namespace pinpoint::localization
