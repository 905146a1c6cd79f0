#pragma once
// The localization pipeline of the Gaussian queues in its host form, for machines (or callers)
// without a device: per frame, the camera correction, the spot detector, the ROI extraction and
// the fits of the localization task, from the same per-item bodies as the queue's tasks, with the
// same maxSpotsPerFrame cap, the same order of records (the detector's raster order) and the same
// fit settings (100 iterations). Frames are localized in parallel on the worker pool, each frame
// on its own working set, so the records of a frame equal what the queue stores for it.
//
// Localize may be called from several threads at once. Either camera calibration may be set at any
// time; a Localize call corrects all its frames with the calibration in force when it began.

#include <pinpoint/pinpoint.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "localization/LocalizationModels.h"

namespace pinpoint {

class HostLocalizer {
 public:
  virtual ~HostLocalizer() = default;

  virtual int Width() const = 0;
  virtual int Height() const = 0;
  virtual int MaxSpotsPerFrame() const = 0;
  // sizeof(EstimationResult4) for the 2D model, sizeof(EstimationResult5) for the 3D model.
  virtual int RecordBytes() const = 0;

  // offset, gain and variance: width x height host floats each, row-major without gaps, which
  // may be reused when the call returns. Frames are then corrected as (value - offset) / gain +
  // variance / gain^2 before detection. Without a calibration frames are used as they are. Null
  // arrays throw std::invalid_argument and leave the maps in force.
  virtual void SetCameraCalibration(const float* offset, const float* gain,
                                    const float* variance) = 0;
  // One offset, gain and read-noise variance for every pixel: the same frames as maps holding
  // these values would give, to the bit, without reading maps. Values a map could not hold (a
  // gain that is not positive and finite, say) throw std::invalid_argument and leave the
  // calibration in force.
  virtual void SetUniformCameraCalibration(float offset, float gain, float variance) = 0;

  // Localizes numFrames frames of width x height floats each (one after another, row-major) and
  // numbers them firstFrame, firstFrame + 1, ... Writes the records of all frames, in frame order,
  // into `records` (bufferBytes bytes, room for numFrames x MaxSpotsPerFrame() records) and the
  // frame number of each into frameNumbers (as many ints); returns the number of records. Throws
  // std::invalid_argument, before anything is written, for null arrays, negative counts or frame
  // numbers, or a buffer without that room; an exception from a frame's work leaves both outputs
  // unwritten.
  virtual int Localize(const float* frames, int numFrames, int firstFrame, void* records,
                       int64_t bufferBytes, int32_t* frameNumbers) = 0;

  // The same localization of frames of any FramePixelType (converted to floats frame by frame, in
  // parallel) into vectors sized by what was found: records (RecordBytes() bytes each), the frame
  // number and the fit's status (FitStatus) of each, and the spots the maxSpotsPerFrame limit left
  // unfitted.
  struct Records {
    std::vector<unsigned char> bytes;
    std::vector<int32_t> frameNumbers, statuses;
    int64_t spotsDropped = 0;
  };
  virtual Records Localize(const void* frames, int pixelType, int numFrames, int firstFrame) = 0;
};

// A pipeline for width x height frames fitting the model of the calibration (a width sigma, or a
// Gauss3D_Calibration) to roisize ROIs, at most maxSpotsPerFrame per frame, after the spot detector
// `detector` (copied). Refuses, with std::invalid_argument naming the argument, what the queue
// factories refuse: a frame below 1 x 1, widths that are not positive and finite, a roisize below 3
// or larger than the frame, maxSpotsPerFrame below 1, and an invalid detector configuration.
std::unique_ptr<HostLocalizer> CreateHostLocalizer(int width, int height, float sigma, int roisize,
                                                   int maxSpotsPerFrame,
                                                   const SpotDetectorConfig& detector);
std::unique_ptr<HostLocalizer> CreateHostLocalizer(int width, int height,
                                                   const Gauss3D_Calibration& calibration,
                                                   int roisize, int maxSpotsPerFrame,
                                                   const SpotDetectorConfig& detector);
// The cubic-spline model (EstimationResult5 records: x, y, z, I, bg); the coefficients are host
// memory the caller keeps alive, and roisize must lie within the spline's ROI.
std::unique_ptr<HostLocalizer> CreateHostLocalizer(int width, int height, const SplineCalibration& spline,
                                                   int roisize, int maxSpotsPerFrame,
                                                   const SpotDetectorConfig& detector);
// The width-fitting 2D model (EstimationResult5 records: x, y, I, bg, sigma).
std::unique_ptr<HostLocalizer> CreateHostLocalizer(int width, int height, FreeWidth width0, int roisize,
                                                   int maxSpotsPerFrame, const SpotDetectorConfig& detector);

}  // namespace pinpoint
