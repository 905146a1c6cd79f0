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
  chart.xHigh = double(std::max<size_t>(frames, 2) - 1);
  double low = 0, high = 0;
  for (int axis = 0; axis < 2; ++axis) {
    ChartSeries& s = chart.series.emplace_back();
    s.label = axis == 0 ? "drift x" : "drift y";
    s.colour = axis == 0 ? colours::kRed : colours::kBlue;
    for (size_t f = 0; f < frames; ++f) {
      const double v = data.drift[f * data.stride + axis] * data.pixelSizeNm;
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
