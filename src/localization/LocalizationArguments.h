#pragma once
// Argument checks shared by the localization queues and the host localization pipeline, so both
// refuse the same arguments with the same messages (std::invalid_argument naming the argument).

#include <pinpoint/pinpoint.h>

#include "localization/LocalizationModels.h"

namespace pinpoint {

// The model's widths: sigma positive and finite; for the 3D calibration a positive sigma0, a
// non-zero d and finite values on both axes.
void CheckLocalizationWidths(float sigma);
void CheckLocalizationWidths(const Gauss3D_Calibration& calibration);
void CheckLocalizationWidths(FreeWidth width);  // the start width positive and finite
// The spline's sizes and z grid (its coefficients may be device memory: they are checked where the
// host copy is made).
void CheckLocalizationWidths(const SplineCalibration& spline);

// The fit ROI within what the model covers: any roisize for the Gaussians, at most the spline's ROI.
template <typename Calibration>
void CheckModelRoisize(const Calibration&, int) {}
void CheckModelRoisize(const SplineCalibration& spline, int roisize);

// maxSpotsPerFrame at least 1.
void CheckMaxSpotsPerFrame(int maxSpotsPerFrame);

// roisize at least 3 and no larger than the width x height frame.
void CheckRoisize(int roisize, int width, int height);

// The most streams and the longest frame window a localization queue takes: each stream holds its
// own buffers and spare records, each window frame a frame in memory.
constexpr int kMaxQueueStreams = 64;
constexpr int kMaxQueueFrameWindow = 1024;

// A localization queue's configuration: maxQueueLength at least 1 (callers wait while the queue
// holds that many frames, so 0 would never let a frame in), numStreams in [1, kMaxQueueStreams]
// and frameWindow in [1, kMaxQueueFrameWindow]. The frame size is the queue's own check.
void CheckQueueConfig(const ImageQueueConfig& config);

}  // namespace pinpoint
