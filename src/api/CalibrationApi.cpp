// Exported bead-stack calibrations (calibrate.h): thin forwarding to BeadCalibration, each body
// guarded.

#include "api/Guard.h"
#include "calibration/BeadCalibration.h"
#include "core/ArgumentChecks.h"

#include <pinpoint/calibrate.h>

#include <algorithm>
#include <cmath>

using pinpoint::calibration::BeadCalibration;

namespace {
// Copies one of a calibration's arrays out, guarded.
template <typename Get>
int CopyOut(const char* function, BeadCalibration* calibration, float* out, Get get) {
  // Returns 1 after a complete copy; 0 is the fallback value given to Guarded. The handle is
  // checked before `get` runs, because `get` calls a member of it.
  return pinpoint::api::Guarded(function, 0, [&] {
    const BeadCalibration& c = pinpoint::RequireHandle(calibration, "BeadCalibration");
    pinpoint::RequireNotNull(out, "output");
    const auto& values = get(c);
    // No length is passed in, so `out` must have room for every element of the chosen array.
    std::copy(values.begin(), values.end(), out);
    return 1;
  });
}
}  // namespace

extern "C" {

void BeadCalibration_DefaultSettings(BeadCalibrationSettings* settings) {
  pinpoint::api::Guarded("BeadCalibration_DefaultSettings", [&] {
    pinpoint::RequireNotNull(settings, "settings");
    *settings = BeadCalibrationSettings{};
    // The assignment above resets the whole record first, so fields not named here hold their
    // value-initialized state instead of whatever the caller's memory contained.
    settings->zStep = 0.05f;
    // NAN compares unequal even to itself, so code looking for this default has to use isnan
    // rather than ==.
    settings->zStart = NAN;
    settings->roisize = 13;
    settings->samplesPerPixel = 2;
    settings->offset = 0;
    settings->gain = 1;
    settings->dimFraction = 0.5f;
    settings->minBeadPhotons = 200;
  });
}

// The caller owns the returned object and must release it with BeadCalibration_Destroy. If the
// constructor throws, the new expression frees the memory itself, so no half-built object remains.
BeadCalibration* BeadCalibration_Compute(const float* stack, int width, int height, int numFrames,
                                         const BeadCalibrationSettings* settings) {
  return pinpoint::api::Guarded("BeadCalibration_Compute", static_cast<BeadCalibration*>(nullptr), [&] {
    pinpoint::RequireNotNull(stack, "stack");
    pinpoint::RequireNotNull(settings, "settings");
    return new BeadCalibration(stack, width, height, numFrames, *settings);
  });
}

// Deleting null does nothing, so a null handle is accepted. The handle is invalid afterwards and
// must not be used or destroyed again.
void BeadCalibration_Destroy(BeadCalibration* calibration) {
  pinpoint::api::Guarded("BeadCalibration_Destroy", [&] { delete calibration; });
}

int BeadCalibration_GetSummary(BeadCalibration* calibration, BeadCalibrationSummary* summary) {
  return pinpoint::api::Guarded("BeadCalibration_GetSummary", 0, [&] {
    const BeadCalibration& c = pinpoint::RequireHandle(calibration, "BeadCalibration");
    pinpoint::RequireNotNull(summary, "summary");
    *summary = c.Summary();
    return 1;
  });
}


int BeadCalibration_GetWidths(BeadCalibration* calibration, float* widths) {
  // The explicit reference return type hands on the accessor's result without a copy; a plain
  // lambda would deduce a value type and copy the array.
  return CopyOut("BeadCalibration_GetWidths", calibration, widths, [](const BeadCalibration& c) -> const auto& { return c.Widths(); });
}

int BeadCalibration_GetSplineSamples(BeadCalibration* calibration, float* samples) {
  return CopyOut("BeadCalibration_GetSplineSamples", calibration, samples,
                 [](const BeadCalibration& c) -> const auto& { return c.SplineSamples(); });
}

int BeadCalibration_GetSplineCoefficients(BeadCalibration* calibration, float* coefficients) {
  return CopyOut("BeadCalibration_GetSplineCoefficients", calibration, coefficients,
                 [](const BeadCalibration& c) -> const auto& { return c.SplineCoefficients(); });
}

// Returns the number of all candidates, not of the rows written, so a result above `capacity`
// means the list was cut short. Calling with capacity 0 and a null buffer asks for the count
// alone; 5 floats per candidate then hold everything. The fallback is -1 because 0 is a valid
// count.
int BeadCalibration_GetBeads(BeadCalibration* calibration, float* beads, int capacity) {
  return pinpoint::api::Guarded("BeadCalibration_GetBeads", -1, [&] {
    const BeadCalibration& c = pinpoint::RequireHandle(calibration, "BeadCalibration");
    pinpoint::RequireNotNegative(capacity, "capacity");
    if (capacity > 0) pinpoint::RequireNotNull(beads, "beads");
    const auto& all = c.Candidates();
    // With 12 candidates and capacity 10, ten rows are written and 12 is returned.
    const int n = std::min(capacity, int(all.size()));
    for (int i = 0; i < n; ++i) {
      const auto& b = all[size_t(i)];
      // The offset is computed in size_t, so a large row number cannot overflow int.
      float* row = beads + 5 * size_t(i);
      row[0] = b.x, row[1] = b.y, row[2] = b.zOffset, row[3] = b.photons, row[4] = float(int(b.use));
    }
    return int(all.size());
  });
}

}  // extern "C"
