#pragma once
// A PNG line plot of a drift curve: x drift in red, y drift in blue, against the frame number, on a
// white ground with the zero line in grey and the segment estimates as dots.

#include <string>
#include <vector>

namespace pinpoint::cli {

struct DriftPlotData {
  std::vector<float> frameDrift;    // (dx, dy) per frame
  std::vector<float> segmentDrift;  // (mean frame, dx, dy) per segment
};

void WriteDriftPlot(const DriftPlotData& data, const std::string& path);

}  // namespace pinpoint::cli
