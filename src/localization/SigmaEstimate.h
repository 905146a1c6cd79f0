#pragma once
// Measures the PSF width of a movie from its own spots, for a localization run whose width the
// user did not give:
//
//   1. the spots of every frame are detected (the host spot detector with the caller's settings);
//      a spot is isolated when no other spot of its frame lies within kIsolationRoiWidths ROI
//      widths of it (in a dense movie most spots have a neighbour in their ROI, and the free width
//      widens to take in its light);
//   2. the brightest maxSpots isolated spots over all frames, by detector score, are kept;
//   3. each is fitted with the free-width Gaussian (x, y, I, bg, sigma) through EstimateSpot,
//      starting from the ROI's centroid, edge background and second-moment width;
//   4. a fit counts when it converged (not held at a position or width bound, not out of
//      iterations) and explains its ROI: light it does not model (an undetected or merged
//      neighbour) shows in the Pearson statistic of the ROI, beyond kResidualSigmas of its spread;
//   5. the width is the median of the fits that count; fewer than kMinIsolatedSpots fail.
//
// Frames are in photons (offset subtracted, divided by the gain): the fit is a Poisson likelihood.

#include <pinpoint/pinpoint.h>

namespace pinpoint::localization {

struct SigmaMeasurement {
  float sigma;       // median width of the fits that count, pixels
  int spotsFitted;   // the brightest isolated spots kept
  int fitsUsed;      // of those, the isolated spots whose fits the median is taken over
};

constexpr float kIsolationRoiWidths = 1.0f;
constexpr double kResidualSigmas = 4.0;
// The median of fewer fits is too easily moved by the few spots a density test let through.
constexpr int kMinIsolatedSpots = 20;

// Positions are held within [2, roisize - 1] as in every Gaussian fit, so a spot centred in its ROI
// needs roisize >= kMinSigmaRoisize to move half a pixel either way.
constexpr int kMinSigmaRoisize = 7;
constexpr int kSigmaFitMaxIterations = 100;

// Throws std::invalid_argument for invalid arguments and std::runtime_error when no isolated spot
// is found or fewer than kMinIsolatedSpots fits count; nothing is written then.
SigmaMeasurement MeasureSigma(const float* frames, int numFrames, int width, int height,
                              const SpotDetectorConfig& detector, int maxSpots);

}  // namespace pinpoint::localization
