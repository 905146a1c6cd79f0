#pragma once
// Checks of the structured-illumination arguments, made before anything is read or written: a
// count or index out of range would make the per-spot code read past the caller's arrays, and a
// width, damping or pattern value that is not a number would turn every fit into NaN. Each check
// throws std::invalid_argument with a message that names the argument (core/ArgumentChecks.h).

#include "silm/SilmModel.h"

#include <cstdint>

namespace pinpoint::silm {

// numspots must not be negative; returns whether there is anything to do.
bool HasSpots(int numspots);

// A null array that the call reads or writes `count` elements of.
void RequireArray(const void* data, const char* name, uint64_t count);

// params present, roisize >= 1, numPatterns >= 1; numFrames >= 0, and a spot's samples
// (numFrames x roisize^2, at least one ROI) within the int range.
const SILM_ASW_Params& RequireEstimatorParams(const SILM_ASW_Params* params);
void RequireFrameCount(int numFrames, int roisize);

// What a fit uses of params: sigma positive and finite, levMarLambda finite and not negative.
void RequireFitSettings(const SILM_ASW_Params& params);

// Every field of the `count` records (kx, ky, depth, phase, relint) is finite.
void RequireFiniteModulation(const SILM_Modulation* modulation, uint64_t count);

// Every spot's start pattern is >= 0 (frames wrap around the cycle from there) or, with
// `belowPatternCount`, also < numPatterns.
void RequireStartPatterns(const int* startPatterns, int numspots, int numPatterns,
                          bool belowPatternCount);

}  // namespace pinpoint::silm
