// Exported drift estimation between frames of a localization table.

#include "analysis/DriftCorrection.h"
#include "analysis/DriftEstimate.h"
#include "analysis/NearestNeighborDrift.h"
#include "api/Buffers.h"
#include "api/Guard.h"
#include "core/ArgumentChecks.h"

#include <pinpoint/pinpoint.h>

#include <vector>

extern "C" {

// Shares its name with the C++ function, so the call below must be qualified to reach the
// namespace version. The two reserved pointers are unnamed and ignored, but hold their places in
// the C signature. The casts read three floats per point, two ints per frame pair and two floats
// per drift.
void NearestNeighborDriftEstimate(const float* points, const int* pointFrames, int numPoints,
                                  float searchRadius, const int* framePairs, int numFramePairs,
                                  float* drift, int* matchCounts, void* /*reserved1*/,
                                  void* /*reserved2*/, int iterations) {
  pinpoint::api::Guarded("NearestNeighborDriftEstimate", [&] {
    pinpoint::NearestNeighborDriftEstimate(
        reinterpret_cast<const pinpoint::Vector<float, 3>*>(points), pointFrames, numPoints,
        searchRadius, reinterpret_cast<const pinpoint::int2*>(framePairs), numFramePairs,
        reinterpret_cast<pinpoint::float2*>(drift), matchCounts, iterations);
  });
}

void CrossCorrelationDriftEstimate(void) {}

// Returns the number of segments, with -1 as the fallback. `corrected` takes 2 floats per
// localization, `frameDrift` 2 per frame of the curve, `segmentDrift` 3 per segment. The last two
// outputs are optional and may be null.
int Drift_Correct(const float* xy, const int32_t* frames, int numLocs,
                  const DriftCorrectionSettings* settings, float* corrected, float* frameDrift,
                  float* segmentDrift, int32_t* matchCounts) {
  return pinpoint::api::Guarded("Drift_Correct", -1, [&] {
    pinpoint::RequireNotNull(settings, "settings");
    pinpoint::RequireNotNull(corrected, "corrected");
    pinpoint::RequireNotNull(frameDrift, "frameDrift");
    // Filled by position, so this order must follow the member order of DriftCorrectionOptions.
    const pinpoint::DriftCorrectionOptions options{settings->segmentFrames, settings->searchRadius,
                                                   settings->iterations, settings->smoothing};
    const auto* positions = reinterpret_cast<const pinpoint::float2*>(xy);
    // The estimate is complete before any output is written, so an exception from it leaves the
    // caller's arrays untouched.
    const pinpoint::DriftCurve curve =
        pinpoint::EstimateDriftCurve(positions, frames, numLocs, options);
    // Frame numbers index the curve directly, so each must lie below its size. A localization at x
    // = 10.5 in a frame with drift 0.5 moves to 10. Each coordinate is read before its own slot is
    // written, which lets `corrected` be the same array as `xy`.
    for (int i = 0; i < numLocs; ++i) {
      corrected[2 * i] = positions[i].x - curve.frameDrift[frames[i]].x;
      corrected[2 * i + 1] = positions[i].y - curve.frameDrift[frames[i]].y;
    }
    for (size_t f = 0; f < curve.frameDrift.size(); ++f) {
      frameDrift[2 * f] = curve.frameDrift[f].x;
      frameDrift[2 * f + 1] = curve.frameDrift[f].y;
    }
    // The null test sits in the loop condition, so an unwanted array skips the loop; each row is
    // the segment's frame, then its x and y drift.
    for (size_t s = 0; segmentDrift && s < curve.segmentFrame.size(); ++s) {
      segmentDrift[3 * s] = curve.segmentFrame[s];
      segmentDrift[3 * s + 1] = curve.segmentDrift[s].x;
      segmentDrift[3 * s + 2] = curve.segmentDrift[s].y;
    }
    for (size_t s = 0; matchCounts && s < curve.matchCounts.size(); ++s)
      matchCounts[s] = curve.matchCounts[s];
    return int(curve.segmentFrame.size());
  });
}

int Drift_DefaultSettings(int method, DriftSettings* settings) {
  return pinpoint::api::Guarded("Drift_DefaultSettings", 0, [&] {
    pinpoint::RequireNotNull(settings, "settings");
    *settings = pinpoint::DefaultDriftSettings(method);
    return 1;
  });
}

// Returns 1 on success, with 0 as the fallback. `picked` holds numPicked (x, y) pairs, and may be
// null when numPicked is 0.
int Drift_Estimate(const float* x, const float* y, const float* z, const int32_t* frame, int count,
                   const DriftSettings* settings, const float* picked, int numPicked, int numFrames,
                   float* drift, DriftSummary* summary) {
  return pinpoint::api::Guarded("Drift_Estimate", 0, [&] {
    pinpoint::RequireNotNull(settings, "settings");
    // Must come before the conversion to size_t below, where -1 would turn into an enormous vector
    // size.
    pinpoint::RequireNotNegative(numPicked, "numPicked");
    pinpoint::api::RequireBuffer(picked, "picked", numPicked);
    std::vector<pinpoint::float2> positions(static_cast<size_t>(numPicked));
    for (int k = 0; k < numPicked; ++k) positions[k] = {picked[2 * k], picked[2 * k + 1]};
    const pinpoint::DriftPoints points{x, y, z, frame, count, numFrames};
    const DriftSummary result = pinpoint::EstimateDrift(points, *settings, positions, drift);
    // Reached only when the estimate did not throw, so a failed call leaves `summary` as it was.
    if (summary) *summary = result;
    return 1;
  });
}

}  // extern "C"
