// pinpoint precision LOCS and pinpoint resolution LOCS: the table's NeNA precision and its FRC
// resolution, by the library (Postprocess_Nena, Postprocess_Frc), in nm; with --plot, the
// distance histogram with its fitted distribution or the FRC curve with the 1/7 threshold.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/Commands.h"
#include "commands/Common.h"
#include "io/Chart.h"
#include "io/LocalizationTable.h"
#include "io/OutputPaths.h"
#include "pinpoint/pinpoint.h"

namespace pinpoint::cli {
namespace {

struct PrecisionOptions {
  std::string locs, plot;
  float pixelSizeNm = 0;  // 0: the table's, else 100
  NenaSettings nena{0, 0};
  FrcSettings frc{0, 100};
};

// The option, else what the table records, else 100 nm.
float PixelSize(const LocalizationTable& table, float given) {
  if (given > 0) return given;
  const std::optional<double> recorded = PositiveMetadata(table, "Pixelsize", false);
  return recorded ? float(*recorded) : 100.0f;
}

// The plot must not replace the table or its sidecar, and its folder must take it; checked before
// any work.
void CheckPlotOutput(const PrecisionOptions& o) {
  if (o.plot.empty()) return;
  std::vector<NamedFile> inputs{{o.locs, "the table"}};
  if (TableFormatOf(o.locs) == TableFormat::Hdf5)
    inputs.push_back({TableSidecarPath(o.locs), "the sidecar of the table " + o.locs});
  CheckOutputs(inputs, {{o.plot, "the plot"}});
}

std::string Nanometres(double nm) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f nm", nm);
  return text;
}

// Bins fit the histogram of the most the library makes (200) and any given with --bins.
void RunPrecision(const PrecisionOptions& o) {
  CheckPlotOutput(o);
  const LocalizationTable table = LoadTable(o.locs, o.pixelSizeNm > 0 ? o.pixelSizeNm : 100);
  const int capacity = std::max(o.nena.bins, 200);
  std::vector<float> histogram(static_cast<size_t>(capacity)), model(static_cast<size_t>(capacity));
  NenaResult result{};
  ClearLastError();
  if (Postprocess_Nena(table.locs.data(), int(table.locs.size()), &o.nena, &result, histogram.data(),
                       model.data(), capacity) < 0)
    ThrowOnLibraryError("NeNA");
  const float px = PixelSize(table, o.pixelSizeNm);
  if (!o.plot.empty()) {
    // The histogram is a density over distance in pixels; per nm it is divided by the pixel size.
    Chart chart;
    chart.xLabel = "distance to the nearest localization in the next frame (nm)";
    chart.yLabel = "pairs per nm (normalised)";
    chart.xLow = 0, chart.xHigh = double(result.searchRadius) * px;
    ChartSeries bars, fit;
    bars.label = "distances (" + std::to_string(result.pairs) + " pairs)";
    bars.colour = colours::kLightBlue;
    bars.style = ChartSeries::Style::Bars;
    fit.label = "fit: NeNA " + Nanometres(result.precision * px);
    fit.colour = colours::kRed;
    const double width = double(result.searchRadius) / result.bins;
    for (int k = 0; k < result.bins; ++k) {
      const double d = (k + 0.5) * width * px;
      bars.x.push_back(d), bars.y.push_back(histogram[size_t(k)] / px);
      fit.x.push_back(d), fit.y.push_back(model[size_t(k)] / px);
    }
    chart.series = {bars, fit};
    WriteChart(chart, o.plot);
  }
  std::printf("NeNA: %.2f nm\n", result.precision * px);
}

// An image of at most 2048 pixels a side has at most 1024 rings.
constexpr int kMaxRings = 1024;

void RunResolution(const PrecisionOptions& o) {
  CheckPlotOutput(o);
  const LocalizationTable table = LoadTable(o.locs, o.pixelSizeNm > 0 ? o.pixelSizeNm : 100);
  float resolution = 0;
  std::vector<float> curve(2 * kMaxRings);
  ClearLastError();
  const int rings = Postprocess_Frc(table.locs.data(), int(table.locs.size()), &o.frc, &resolution,
                                    nullptr, curve.data(), kMaxRings);
  if (rings < 0) ThrowOnLibraryError("FRC");
  const float px = PixelSize(table, o.pixelSizeNm);
  if (!o.plot.empty()) {
    // Frequencies in cycles per table pixel become cycles per nm.
    Chart chart;
    chart.xLabel = "spatial frequency (1/nm)";
    chart.yLabel = "Fourier ring correlation";
    ChartSeries& frc = chart.series.emplace_back();
    frc.label = "FRC";
    frc.colour = colours::kBlue;
    for (int r = 0; r < std::min(rings, kMaxRings); ++r)
      frc.x.push_back(curve[2 * size_t(r)] / px), frc.y.push_back(curve[2 * size_t(r) + 1]);
    chart.xLow = 0, chart.xHigh = frc.x.empty() ? 1 : frc.x.back();
    chart.yHigh = 1.05, chart.yLow = std::min(-0.05, *std::min_element(frc.y.begin(), frc.y.end()) - 0.05);
    chart.horizontals.push_back({0, "", colours::kGrey});
    chart.horizontals.push_back({1.0 / 7, "1/7", colours::kGreen});
    chart.verticals.push_back({1.0 / (double(resolution) * px), "resolution " + Nanometres(resolution * px),
                               colours::kRed});
    WriteChart(chart, o.plot);
  }
  std::printf("FRC resolution: %.2f nm\n", resolution * px);
}

CLI::App* AddTableCommand(CLI::App& app, const char* name, const char* what,
                          std::shared_ptr<PrecisionOptions> o) {
  CLI::App* cmd = app.add_subcommand(name, what);
  cmd->add_option("LOCS", o->locs, "localization table (.csv or .hdf5)")->required()->check(CLI::ExistingFile);
  cmd->add_option("--pixelsize", o->pixelSizeNm,
                  "pixel size in nm (default: the table's Pixelsize, else 100)")->check(CLI::PositiveNumber);
  cmd->add_option("--plot", o->plot, "PNG plot of the measurement");
  return cmd;
}

}  // namespace

void AddPrecisionCommand(CLI::App& app) {
  auto o = std::make_shared<PrecisionOptions>();
  CLI::App* cmd = AddTableCommand(app, "precision", "NeNA localization precision of a table", o);
  cmd->add_option("--search-radius", o->nena.searchRadius,
                  "pixels (default: 8 x the median precision)")->check(CLI::PositiveNumber);
  cmd->add_option("--bins", o->nena.bins, "histogram bins (default: pairs / 50, 20 ... 200)")
      ->check(CLI::PositiveNumber);
  cmd->callback([o] { RunPrecision(*o); });
}

void AddResolutionCommand(CLI::App& app) {
  auto o = std::make_shared<PrecisionOptions>();
  CLI::App* cmd = AddTableCommand(app, "resolution", "Fourier ring correlation resolution of a table", o);
  cmd->add_option("--block-frames", o->frc.blockFrames, "frames per block of the two halves")
      ->check(CLI::PositiveNumber)->capture_default_str();
  cmd->add_option("--render-pixel", o->frc.pixelSize,
                  "image pixel, camera pixels (default: half the median precision)")->check(CLI::PositiveNumber);
  cmd->callback([o] { RunResolution(*o); });
}

}  // namespace pinpoint::cli
