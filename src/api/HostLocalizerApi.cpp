// Exported host localization pipeline: creation with argument checks, camera maps, localization of
// frames in chunks, release; each body guarded. The handle is the pipeline's HostLocalizer.

#include "api/Guard.h"
#include "detect/camera/CameraMapChecks.h"
#include "localization/HostLocalizer.h"

#include <pinpoint/pinpoint.h>

#include <stdexcept>

namespace {

// Carries a HostLocalizer through its life for C callers: creation, camera maps, chunks of frames,
// destruction. Both creators share one template, which dereferences the calibration and the
// detector only after their null checks and then releases the new object to the caller, who must
// return it through HostLocalizer_Destroy. The calls in between require a non-null handle and
// forward their arguments to it. A failure shows as null from a creator, as -1 from localization,
// and only as a recorded error from the void exports.
template <typename Calibration>
HostLocalizer* Create(const char* function, int width, int height, const Calibration* calibration,
                      int roisize, int maxSpotsPerFrame, const SpotDetectorConfig* detector) {
  return pinpoint::api::Guarded(function, static_cast<HostLocalizer*>(nullptr), [&] {
    if (!calibration) throw std::invalid_argument("calibration is null");
    if (!detector) throw std::invalid_argument("detector is null");
    return pinpoint::CreateHostLocalizer(width, height, *calibration, roisize, maxSpotsPerFrame,
                                         *detector)
        .release();
  });
}

// Reports by throwing, so it has to be called inside a Guarded body and before the first use of
// the handle.
void RequireLocalizer(const HostLocalizer* localizer) {
  if (!localizer) throw std::invalid_argument("localizer is null");
}

}  // namespace

extern "C" {

HostLocalizer* HostLocalizer_Create2D(int width, int height, float sigma, int roisize,
                                      int maxSpotsPerFrame, const SpotDetectorConfig* detector) {
  return Create("HostLocalizer_Create2D", width, height, &sigma, roisize, maxSpotsPerFrame,
                detector);
}

HostLocalizer* HostLocalizer_Create3D(int width, int height, const Gauss3D_Calibration* calibration,
                                      int roisize, int maxSpotsPerFrame,
                                      const SpotDetectorConfig* detector) {
  return Create("HostLocalizer_Create3D", width, height, calibration, roisize, maxSpotsPerFrame,
                detector);
}

void HostLocalizer_Destroy(HostLocalizer* localizer) {
  // Deleting null does nothing, so the null of a failed creation may be passed here without an
  // error.
  pinpoint::api::Guarded("HostLocalizer_Destroy", [&] { delete localizer; });
}

void HostLocalizer_SetCameraCalibration(HostLocalizer* localizer, const float* offset,
                                        const float* gain, const float* variance) {
  pinpoint::api::Guarded("HostLocalizer_SetCameraCalibration", [&] {
    RequireLocalizer(localizer);
    // The export has no size arguments, so the maps are checked against the localizer's own width
    // and height. The check runs first: maps it rejects never reach the localizer.
    pinpoint::CheckCameraMaps(offset, gain, variance, localizer->Width(), localizer->Height());
    localizer->SetCameraCalibration(offset, gain, variance);
  });
}

int HostLocalizer_LocalizeFrames(HostLocalizer* localizer, const float* frames, int numFrames,
                                 int firstFrame, void* records, int64_t bufferBytes,
                                 int32_t* frameNumbers) {
  // The value from Localize passes through unchanged; -1 is what the caller gets when the body
  // throws.
  return pinpoint::api::Guarded("HostLocalizer_LocalizeFrames", -1, [&] {
    RequireLocalizer(localizer);
    return localizer->Localize(frames, numFrames, firstFrame, records, bufferBytes, frameNumbers);
  });
}

}  // extern "C"
