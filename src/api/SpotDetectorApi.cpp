// Exported functions of the spot detector: detector factories for the queues, and the detection
// of one host frame.

#include "api/Guard.h"
#include "core/ArgumentChecks.h"
#include "core/DeviceError.h"
#include "core/DeviceImage.h"
#include "core/StringUtil.h"
#include "detect/AllocateImage.h"
#include "detect/SpotDetector.h"
#include "detect/SpotDetectorTask.h"

#include <pinpoint/pinpoint.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

using pinpoint::DeviceError;
using pinpoint::SPrintf;

// Creates and destroys the detector factories used by queues, and also detects spots in a single
// host frame without a queue. The single-frame path checks its arguments, uploads the frame, runs
// the detector on the device, then fetches the spot indices and cuts the ROIs out of the host
// frame. Outputs are filled only after the device work has succeeded.
void CheckProcessFrameArguments(const float* frame, int width, int height, int maxSpots,
                                const float* intensities, const int32_t* corners,
                                const float* rois, const SpotDetectorConfig* config) {
  pinpoint::RequireNotNull(frame, "frame");
  pinpoint::RequireNotNull(config, "config");
  if (width < 1 || height < 1)
    throw std::invalid_argument(
        SPrintf("frame size must be at least 1 x 1, got %d x %d", width, height));
  pinpoint::RequireNotNegative(maxSpots, "maxSpots");
  if (maxSpots > 0 && (!intensities || !corners || !rois))
    throw std::invalid_argument("the intensity, corner and ROI outputs are required");
  pinpoint::ValidateSpotDetectorConfig(*config);
}

// Returns the number of spots written, at most maxSpots; further detections are dropped. It relies
// on the checks made beforehand, since it tests neither pointers nor sizes itself. Detector and
// device image are local, so each call sets them up anew.
int ProcessFrame(const float* frame, int width, int height, int maxSpots, float* intensities,
                 int32_t* corners, float* rois, const SpotDetectorConfig& config) {
  pinpoint::SpotDetector detector(width, height);
  pinpoint::DeviceImage<float> image;
  pinpoint::AllocateImage(image, width, height, "device frame");
  image.CopyFromHost(frame);
  detector.Detect(image, pinpoint::device::kDefaultStream, config,
                  pinpoint::detection::RoiInsideBorder(config.roisize));
  // Detection is queued on the stream, so its results may be read only after this wait.
  pinpoint::device::StreamSynchronize(pinpoint::device::kDefaultStream);

  const int n = std::min(detector.Count(), maxSpots);
  std::vector<int> indices(size_t(std::max(n, 0)));
  // With no spots the copy is skipped.
  if (n > 0 && pinpoint::device::Memcpy(indices.data(), detector.GetSpotList().indices,
                                        size_t(n) * sizeof(int),
                                        pinpoint::device::CopyKind::DeviceToHost) !=
                   pinpoint::device::kSuccess) {
    pinpoint::device::GetLastError();
    throw DeviceError("copy of the spot indices failed");
  }

  // Every error is behind us: only now are the caller's outputs written. The border rule keeps
  // each ROI inside the frame.
  const int r = config.roisize, h = r / 2;
  for (int i = 0; i < n; ++i) {
    // An index counts pixels row by row, and the corner lies h pixels left of and above the spot.
    // With width 100 and roisize 7, h is 3; index 2050 is x 50, y 20, which gives the corner (47,
    // 17).
    const int x0 = indices[size_t(i)] % width - h, y0 = indices[size_t(i)] / width - h;
    corners[2 * i] = x0;
    corners[2 * i + 1] = y0;
    intensities[i] = detector.HostIntensities()[i];
    // ROIs are packed one after another, r * r floats each: with roisize 7, ROI 2 starts at
    // element 98.
    float* roi = rois + size_t(i) * size_t(r) * size_t(r);
    // Copied row by row because rows lie width floats apart in the frame but only r apart in the
    // ROI. The pixels come from the caller's own frame, not from the device image.
    for (int y = 0; y < r; ++y)
      std::memcpy(roi + size_t(y) * size_t(r), frame + size_t(y0 + y) * size_t(width) + size_t(x0),
                  size_t(r) * sizeof(float));
  }
  return n;
}

}  // namespace

using pinpoint::api::Guarded;

extern "C" {

ISpotDetectorFactory* SpotDetector_Configure(const SpotDetectorConfig* config) {
  return Guarded("SpotDetector_Configure", static_cast<ISpotDetectorFactory*>(nullptr), [&] {
    pinpoint::RequireNotNull(config, "config");
    return static_cast<ISpotDetectorFactory*>(new pinpoint::SpotDetectorTask::Factory(*config));
  });
}

void SpotDetector_DestroyFactory(ISpotDetectorFactory* factory) {
  Guarded("SpotDetector_DestroyFactory", [&] { delete factory; });
}

int SpotDetector_ProcessFrame(const float* frame, int width, int height, int maxSpots,
                              float* spotIntensities, int32_t* roiCorners, float* rois,
                              const SpotDetectorConfig* config) {
  return Guarded("SpotDetector_ProcessFrame", 0, [&] {
    // Has to run before ProcessFrame, whose call dereferences config.
    CheckProcessFrameArguments(frame, width, height, maxSpots, spotIntensities, roiCorners, rois,
                               config);
    return ProcessFrame(frame, width, height, maxSpots, spotIntensities, roiCorners, rois,
                        *config);
  });
}

}  // extern "C"
