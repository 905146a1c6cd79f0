// Exported defaults of a localization run and the status of queue records; the command-line tool
// and the Python package both take them from here.

#include <pinpoint/pinpoint.h>

#include <stdexcept>
#include <string>

#include "api/Guard.h"
#include "core/ArgumentChecks.h"
#include "psf/Gauss3DModel.h"
#include "localization/LocalizationDefaults.h"
#include "localization/LocalizationRows.h"

using pinpoint::RequireNotNull;

extern "C" {

// Collects the helpers around a localization run: detector defaults, a threshold estimate,
// resolved settings, raw pixels to photons, the 3D model's axis widths and a status for each
// fitted record. None of them takes a handle, so they can be called in any order; data comes from
// the caller and results go back into the caller's memory or the return value. The bodies check
// arguments first and then leave the computation to the library's own functions.
void Localize_DefaultDetectorConfig(float sigma, int roisize, SpotDetectorConfig* config) {
  pinpoint::api::Guarded("Localize_DefaultDetectorConfig", [&] {
    RequireNotNull(config, "config");
    *config = pinpoint::localization::DefaultDetectorConfig(sigma, roisize);
  });
}

float Localize_SuggestThreshold(const float* frame, int width, int height, float gain,
                                const SpotDetectorConfig* config) {
  return pinpoint::api::Guarded("Localize_SuggestThreshold", 0.0f, [&] {
    RequireNotNull(frame, "frame");
    RequireNotNull(config, "config");
    // The limits differ per axis: a 2 x 1 frame passes, while a 1 x 100 frame is refused although
    // it has more pixels.
    if (width < 2 || height < 1) throw std::invalid_argument("the frame must be at least 2 x 1 pixels");
    return pinpoint::localization::SuggestThreshold(frame, width, height, gain, *config);
  });
}

void Localize_ClassifyResults(const void* records, int count, int recordBytes, int roisize,
                              int maxIterations, int32_t* status) {
  pinpoint::api::Guarded("Localize_ClassifyResults", [&] {
    pinpoint::RequireNotNegative(count, "count");
    // An empty table is valid and returns before the pointer checks, so records and status may be
    // null when count is 0. A negative count has already thrown.
    if (count == 0) return;
    RequireNotNull(records, "records");
    RequireNotNull(status, "status");
    pinpoint::RequireAtLeast(roisize, 1, "roisize");
    // Only the record's size is known here: 68 bytes are the 2D model's, 80 the 3D model's.
    using pinpoint::ClassifyRecord;
    // The size alone selects both the record layout and the model given to ClassifyRecord, which
    // works only while the two structs differ in size. The comparison uses sizeof, but the error
    // text below spells out 68 and 80, so a change to either struct needs a change there too.
    if (recordBytes == int(sizeof(EstimationResult4))) {
      // Indexing the cast pointer steps by the struct's size, so the records must lie back to
      // back: r[2] starts at byte 136 here and at byte 160 in the 3D branch. status[i] belongs to
      // record i.
      auto* r = static_cast<const EstimationResult4*>(records);
      for (int i = 0; i < count; ++i) status[i] = ClassifyRecord(r[i], LocalizerModel_Gauss2D, roisize, maxIterations);
    } else if (recordBytes == int(sizeof(EstimationResult5))) {
      auto* r = static_cast<const EstimationResult5*>(records);
      for (int i = 0; i < count; ++i) status[i] = ClassifyRecord(r[i], LocalizerModel_Gauss3D, roisize, maxIterations);
    } else {
      throw std::invalid_argument("recordBytes must be 68 (2D records) or 80 (3D records), not " +
                                  std::to_string(recordBytes));
    }
  });
}

void Localize_Gauss3DWidths(const Gauss3D_Calibration* calibration, float z, float* sigmaX,
                            float* sigmaY) {
  pinpoint::api::Guarded("Localize_Gauss3DWidths", [&] {
    RequireNotNull(calibration, "calibration");
    RequireNotNull(sigmaX, "sigmaX");
    // The pointers are all checked before the first write, so a null sigmaY leaves *sigmaX
    // untouched.
    RequireNotNull(sigmaY, "sigmaY");
    *sigmaX = pinpoint::ComputeAxisWidth(calibration->x, z).sigma;
    *sigmaY = pinpoint::ComputeAxisWidth(calibration->y, z).sigma;
  });
}

void Localize_FramesToPhotons(const void* pixels, int pixelType, int numFrames, int width, int height,
                              const float* offset, const float* gain, int perPixel, float* photons) {
  pinpoint::api::Guarded("Localize_FramesToPhotons", [&] {
    // Any other value would read width x height maps from what may be one value each.
    pinpoint::RequireInRange(perPixel, 0, 1, "perPixel");
    pinpoint::localization::FramesToPhotons(pixels, pixelType, numFrames, width, height, offset, gain,
                                     perPixel != 0, photons);
  });
}

int Localize_ResolveSettings(const float* photons, int numFrames, int width, int height, float sigma,
                             int roisize, float threshold, const SpotDetectorConfig* detector,
                             LocalizationSettings* settings) {
  return pinpoint::api::Guarded("Localize_ResolveSettings", 0, [&] {
    RequireNotNull(settings, "settings");
    *settings = pinpoint::localization::ResolveSettings(photons, numFrames, width, height, sigma, roisize, threshold,
                                                 detector);
    // Reached only if ResolveSettings returned normally. If it throws, the assignment never
    // happens: the caller's settings stay as they were and the export returns 0.
    return 1;
  });
}

}  // extern "C"
