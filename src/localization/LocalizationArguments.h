#pragma once
// Argument checks shared by the localization queues and the host localization pipeline, so both
// refuse the same arguments with the same messages (std::invalid_argument naming the argument).

#include <pinpoint/pinpoint.h>

namespace pinpoint {

// The model's widths: sigma positive and finite; for the 3D calibration a positive sigma0, a
// non-zero d and finite values on both axes.
void CheckLocalizationWidths(float sigma);
void CheckLocalizationWidths(const Gauss3D_Calibration& calibration);

// maxSpotsPerFrame at least 1.
void CheckMaxSpotsPerFrame(int maxSpotsPerFrame);

// roisize at least 3 and no larger than the width x height frame.
void CheckRoisize(int roisize, int width, int height);

}  // namespace pinpoint
