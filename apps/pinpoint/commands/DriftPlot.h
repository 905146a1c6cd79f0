#pragma once
// A PNG line plot of a drift curve: x drift in red and y drift in blue (nm) against the frame
// number, with axes, ticks, tick labels, axis labels with units and a legend, on a white ground
// with the zero line in grey (drawn by io/Chart).

#include <string>
#include <vector>

namespace pinpoint::cli {

struct DriftPlotData {
  std::vector<float> drift;  // per frame: dx, dy (and dz when stride is 3), pixels
  int stride = 2;
  float pixelSizeNm = 100;
};

void WriteDriftPlot(const DriftPlotData& data, const std::string& path);

}  // namespace pinpoint::cli
