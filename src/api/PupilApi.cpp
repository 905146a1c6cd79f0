// Exported pupil-function PSF functions (pupil.h): thin forwarding to PupilPSF, each body guarded.

#include "api/Guard.h"
#include "core/ArgumentChecks.h"
#include "psf/PupilPSF.h"

#include <pinpoint/pupil.h>

extern "C" {

// Lets C callers hold a PupilPSF by raw pointer: fill a parameter record, create the object from
// it, compute as often as needed, then destroy it. The caller owns what creation returns, and a
// null result means creation failed.
void PupilPSF_DefaultParams(PupilPSFParams* params) {
  pinpoint::api::Guarded("PupilPSF_DefaultParams", [&] {
    pinpoint::RequireNotNull(params, "params");
    *params = PupilPSFParams{};
    params->numericalAperture = 1.3f;
    params->wavelength = 680.0f;
    params->refractiveIndex = 1.33f;
    params->pixelSize = 100.0f;
    params->roisize = 16;
    params->oversample = 4;
    params->gridSize = 256;
  });
}

PupilPSF* PupilPSF_Create(const PupilPSFParams* params) {
  return pinpoint::api::Guarded("PupilPSF_Create", static_cast<PupilPSF*>(nullptr), [&] {
    pinpoint::RequireNotNull(params, "params");
    return new pinpoint::PupilPSF(*params);
  });
}

void PupilPSF_Destroy(PupilPSF* psf) {
  pinpoint::api::Guarded("PupilPSF_Destroy", [&] { delete psf; });
}

int PupilPSF_Compute(PupilPSF* psf, int numSpots, const float* xyz, float* images, int cuda) {
  return pinpoint::api::Guarded("PupilPSF_Compute", 0, [&] {
    // Any nonzero cuda counts as true. The result is 1 once Compute returns normally, distinct
    // from the 0 handed to Guarded as the fallback.
    pinpoint::RequireHandle(psf, "PupilPSF").Compute(numSpots, xyz, images, cuda != 0);
    return 1;
  });
}

}  // extern "C"
