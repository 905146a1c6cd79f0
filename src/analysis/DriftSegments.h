#pragma once
// The localizations a drift estimate works on, checked, and their cut into segments of frames.

#include "core/Vector.h"

#include <vector>

namespace pinpoint {

// Borrowed arrays of one table: x, y (z may be null), frame numbers in [0, numFrames).
struct DriftPoints {
  const float* x = nullptr;
  const float* y = nullptr;
  const float* z = nullptr;
  const int* frame = nullptr;
  int count = 0;
  int numFrames = 0;
};

// Raises std::invalid_argument for negative or zero counts, missing arrays, positions that are not
// finite and frame numbers outside [0, numFrames), naming the first offending localization.
void CheckDriftPoints(const DriftPoints& points);

struct DriftSegment {
  int firstFrame = 0, lastFrame = 0;  // frames [firstFrame, lastFrame]
  double meanFrame = 0;               // mean frame number of its localizations
  std::vector<int> members;           // indices of its localizations
};

// Segments of segmentFrames frames covering [0, last frame with localizations]; raises
// std::invalid_argument naming the first segment with fewer than minLocalizations.
std::vector<DriftSegment> CutIntoSegments(const DriftPoints& points, int segmentFrames,
                                          int minLocalizations);

// The frame count a segment length of 0 stands for: a tenth of the frames, at least 1.
int AutomaticSegmentFrames(int numFrames);

}  // namespace pinpoint
