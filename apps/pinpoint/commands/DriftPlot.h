#pragma once
// A PNG line plot of a drift curve: x drift in red, y drift in blue and, for 3D fiducial drift,
// z drift in green (nm) against the frame number, with axes, ticks, tick labels, axis labels with units and a legend, on a white ground
// with the zero line in grey (drawn by io/Chart).

#include <string>
#include <vector>

namespace pinpoint::cli {

struct DriftPlotData {
  std::vector<float> drift;  // per frame: dx, dy in pixels (and dz in um when stride is 3)
  int stride = 2;
  float pixelSizeNm = 100;
};

void WriteDriftPlot(const DriftPlotData& data, const std::string& path);

}  // namespace pinpoint::cli
