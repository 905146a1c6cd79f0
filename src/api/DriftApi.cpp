// Exported drift estimation between frames of a localization table.

#include "analysis/NearestNeighborDrift.h"
#include "api/Guard.h"

#include <pinpoint/pinpoint.h>

extern "C" {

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

}  // extern "C"
