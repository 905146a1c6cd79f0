// Exported measurement of the PSF width of a movie from its spots (localization/SigmaEstimate.h), shared
// by the command-line tool and the Python package.

#include "api/Guard.h"
#include "core/ArgumentChecks.h"
#include "localization/SigmaEstimate.h"

#include <pinpoint/pinpoint.h>

extern "C" {

int Localize_MeasureSigma(const float* frames, int numFrames, int width, int height,
                          const SpotDetectorConfig* detector, int maxSpots, float* sigmaOut) {
  return pinpoint::api::Guarded("Localize_MeasureSigma", -1, [&] {
    pinpoint::RequireNotNull(detector, "detector");
    pinpoint::RequireNotNull(sigmaOut, "sigmaOut");
    const pinpoint::localization::SigmaMeasurement m =
        pinpoint::localization::MeasureSigma(frames, numFrames, width, height, *detector, maxSpots);
    *sigmaOut = m.sigma;
    return m.fitsUsed;
  });
}

}  // extern "C"
