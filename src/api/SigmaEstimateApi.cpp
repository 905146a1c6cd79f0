// Exported measurement of the PSF width of a movie from its spots (localization/SigmaEstimate.h), shared
// by the command-line tool and the Python package.

#include "api/Guard.h"
#include "localization/SigmaEstimate.h"

#include <pinpoint/pinpoint.h>

#include <stdexcept>

extern "C" {

int Localize_MeasureSigma(const float* frames, int numFrames, int width, int height,
                          const SpotDetectorConfig* detector, int maxSpots, float* sigmaOut) {
  return pinpoint::api::Guarded("Localize_MeasureSigma", -1, [&] {
    if (!detector) throw std::invalid_argument("detector is null");
    if (!sigmaOut) throw std::invalid_argument("sigmaOut is null");
    const pinpoint::localization::SigmaMeasurement m =
        pinpoint::localization::MeasureSigma(frames, numFrames, width, height, *detector, maxSpots);
    *sigmaOut = m.sigma;
    return m.fitsUsed;
  });
}

}  // extern "C"
