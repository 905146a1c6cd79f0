/*
 * Turns a drift curve stored frame by frame into one line per axis, in nm against the frame index
 * from 0, and passes the chart to WriteChart. Each value is scaled, appended to its series and
 * used to widen one y range shared by the axes, so that range can be padded only after the last
 * axis.
 */
#include "commands/DriftPlot.h"

#include <algorithm>

#include "io/Chart.h"

namespace pinpoint::cli {

void WriteDriftPlot(const DriftPlotData& data, const std::string& path) {
  const size_t frames = data.drift.size() / data.stride;
  Chart chart;
  chart.xLabel = "frame";
  chart.yLabel = "drift (nm)";
  chart.xLow = 0;
  // One frame gives an axis from 0 to 1; without the minimum of 2 it would have no width.
  chart.xHigh = double(std::max<size_t>(frames, 2) - 1);
  // x and y in pixels, z (3D fiducial drift) in um: all drawn in nm.
  struct Axis {
    const char* label;
    Colour colour;
    double nmPerUnit;
  };
  const Axis axes[] = {{"drift x", colours::kRed, data.pixelSizeNm},
                       {"drift y", colours::kBlue, data.pixelSizeNm},
                       {"drift z", colours::kGreen, 1000.0}};
  // Starting from 0 keeps the zero line inside the range.
  double low = 0, high = 0;
  for (int axis = 0; axis < data.stride; ++axis) {
    ChartSeries& s = chart.series.emplace_back();
    s.label = axes[axis].label;
    s.colour = axes[axis].colour;
    for (size_t f = 0; f < frames; ++f) {
      const double v = data.drift[f * data.stride + axis] * axes[axis].nmPerUnit;
      s.x.push_back(double(f)), s.y.push_back(v);
      low = std::min(low, v), high = std::max(high, v);
    }
  }
  if (high - low < 1) low -= 0.5, high += 0.5;  // a flat curve still gets an axis of 1 nm
  const double span = high - low;
  chart.yLow = low - 0.05 * span, chart.yHigh = high + 0.05 * span;
  chart.horizontals.push_back({0, "", colours::kGrey});
  WriteChart(chart, path);
}

}  // namespace pinpoint::cli
