/*
 * Interpolates the segments' drifts to every frame, one axis at a time, and writes them as floats
 * into a strided array.
 */
#include "analysis/SegmentDrift.h"

#include "analysis/DriftCurves.h"

#include <algorithm>

namespace pinpoint {

void WriteFrameDrift(const std::vector<DriftSegment>& segments, const SegmentDrift& drift,
                     int numFrames, int stride, float* out) {
  std::vector<double> knots;
  for (const DriftSegment& s : segments) knots.push_back(s.meanFrame);
  // Requires at least one segment, as back() is undefined on an empty vector.
  const int lastFrame = segments.back().lastFrame;
  const std::vector<double>* values[2] = {&drift.dx, &drift.dy};
  for (int axis = 0; axis < 2; ++axis) {
    std::vector<double> curve = SplineAtFrames(knots, *values[axis], numFrames);
    const double atZero = curve[0];
    // With lastFrame 90, frames 91 onwards repeat the value of frame 90.
    for (int f = 0; f < numFrames; ++f)
      out[size_t(f) * stride + axis] = float(curve[std::min(f, lastFrame)] - atZero);
  }
}

}  // namespace pinpoint
