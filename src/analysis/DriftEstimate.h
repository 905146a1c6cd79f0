#pragma once
// One entry to the drift estimates of a table (pinpoint/drift.h): checks, segments and the
// method's per-frame drift.

#include "analysis/DriftSegments.h"
#include "core/Vector.h"

#include <pinpoint/drift.h>

#include <vector>

namespace pinpoint {

// The defaults of a method (see Drift_DefaultSettings); raises std::invalid_argument for an
// unknown method.
DriftSettings DefaultDriftSettings(int method);

// Writes points.numFrames records of (dx, dy), or (dx, dy, dz) when points.z is set, to `out`.
// Raises std::invalid_argument (nothing written) for bad settings or points, short segments,
// z with a method that does not measure it, and the methods' own failures.
DriftSummary EstimateDrift(const DriftPoints& points, const DriftSettings& settings,
                           const std::vector<float2>& picked, float* out);

}  // namespace pinpoint
