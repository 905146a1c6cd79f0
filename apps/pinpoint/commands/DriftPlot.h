#pragma once
// A PNG line plot of a drift curve: x drift in red and y drift in blue (nm) against the frame
// number, with axes, ticks, tick labels, axis labels with units and a legend, on a white ground
// with the zero line in grey.

#include <string>
#include <vector>

namespace pinpoint::cli {

struct DriftPlotData {
  std::vector<float> drift;  // per frame: dx, dy (and dz when stride is 3), pixels
  int stride = 2;
  float pixelSizeNm = 100;
};

void WriteDriftPlot(const DriftPlotData& data, const std::string& path);

// Ticks for an axis over [low, high]: multiples of 1, 2 or 5 times a power of ten, about `count`
// of them, all inside the range.
std::vector<double> AxisTicks(double low, double high, int count);

}  // namespace pinpoint::cli
