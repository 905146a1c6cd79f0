// Exported cubic-spline PSF functions (spline.h): thin forwarding, each body guarded.

#include "api/Guard.h"
#include "core/ArgumentChecks.h"
#include "psf/SplineCoefficients.h"
#include "psf/SplinePSF.h"

#include <pinpoint/spline.h>

#include <algorithm>

extern "C" {

// Computes cubic-spline coefficients from a sampled stack, checks a calibration, and creates a PSF
// from one. The caller provides the coefficient buffer and owns the created PSF.
int Spline_ComputeCoefficients(const float* stack, int samplesX, int samplesY, int samplesZ,
                               float* coefficients) {
  return pinpoint::api::Guarded("Spline_ComputeCoefficients", 0, [&] {
    pinpoint::RequireNotNull(coefficients, "coefficients");
    const std::vector<float> c =
        pinpoint::ComputeSplineCoefficients(stack, samplesX, samplesY, samplesZ);
    // The coefficients are complete in a local vector before this copy, so a failure while
    // computing them leaves the caller's buffer untouched. The buffer must hold all of c.
    std::copy(c.begin(), c.end(), coefficients);
    return 1;
  });
}

int Spline_CheckCalibration(const SplineCalibration* calibration) {
  return pinpoint::api::Guarded("Spline_CheckCalibration", 0, [&] {
    pinpoint::RequireNotNull(calibration, "calibration");
    // The check returns no value that is used here: reaching the next line means it did not throw.
    pinpoint::CheckSplineCalibration(*calibration);
    return 1;
  });
}

PSF* Spline_CreatePSF(const SplineCalibration* calibration, int roisize, bool cuda) {
  return pinpoint::api::Guarded("Spline_CreatePSF", static_cast<PSF*>(nullptr), [&]() -> PSF* {
    pinpoint::RequireNotNull(calibration, "calibration");
    return pinpoint::CreateSplinePSF(*calibration, roisize, cuda).release();
  });
}

}  // extern "C"
