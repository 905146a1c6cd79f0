// pinpoint drift LOCS -o CORRECTED: the drift of a localization table estimated between segments
// of frames (the library's Drift_Correct) and subtracted; optionally a PNG plot of the drift.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands/Commands.h"
#include "commands/Common.h"
#include "commands/DriftPlot.h"
#include "io/LocalizationTable.h"
#include "pinpoint/pinpoint.h"

namespace pinpoint::cli {
namespace {

struct DriftOptions {
  std::string locs, output, plot;
  DriftCorrectionSettings settings{100, 1.0f, 10, 5};
  float pixelSizeNm = 100;
};

void RunDrift(const DriftOptions& o) {
  LocalizationTable table = LoadTable(o.locs, o.pixelSizeNm);
  const int n = int(table.locs.size());
  if (n == 0) throw CommandError(o.locs + ": the table has no localizations");
  std::vector<float> xy(2 * size_t(n));
  std::vector<int32_t> frames(n);
  int last = 0;
  for (int i = 0; i < n; ++i) {
    xy[2 * i] = table.locs[i].x;
    xy[2 * i + 1] = table.locs[i].y;
    frames[i] = table.locs[i].frame;
    last = std::max(last, frames[i]);
  }
  const int segments = last / std::max(o.settings.segmentFrames, 1) + 1;
  std::vector<float> corrected(2 * size_t(n)), frameDrift(2 * (size_t(last) + 1)),
      segmentDrift(3 * size_t(segments));
  std::vector<int32_t> matches(segments - 1);
  ClearLastError();
  if (Drift_Correct(xy.data(), frames.data(), n, &o.settings, corrected.data(), frameDrift.data(),
                    segmentDrift.data(), matches.data()) < 0)
    ThrowOnLibraryError("drift correction");
  for (int i = 0; i < n; ++i) {
    table.locs[i].x = corrected[2 * i];
    table.locs[i].y = corrected[2 * i + 1];
  }
  table.settings.push_back({"drift correction",
                            "segments of " + std::to_string(o.settings.segmentFrames) +
                                " frames, search radius " + std::to_string(o.settings.searchRadius) +
                                " px"});
  SaveTable(table, o.output, TableFormatOf(o.output), o.pixelSizeNm);
  if (!o.plot.empty()) WriteDriftPlot({frameDrift, segmentDrift}, o.plot);

  int unmatched = 0;
  for (int32_t m : matches) unmatched += m == 0;
  std::printf("%s: %d localizations, %d segments, drift at frame %d: (%.4f, %.4f) px\n",
              o.output.c_str(), n, segments, last, frameDrift[2 * last], frameDrift[2 * last + 1]);
  if (unmatched)
    std::fprintf(stderr, "pinpoint drift: %d segment pairs without matches within the search "
                         "radius (their drift is taken as 0)\n", unmatched);
}

}  // namespace

void AddDriftCommand(CLI::App& app) {
  auto o = std::make_shared<DriftOptions>();
  CLI::App* cmd = app.add_subcommand("drift", "Estimate and remove the drift of a localization table");
  cmd->add_option("LOCS", o->locs, "localization table (.csv or .hdf5)")->required()
      ->check(CLI::ExistingFile);
  cmd->add_option("-o,--output", o->output, "corrected table (.csv or .hdf5)")->required();
  cmd->add_option("--segment-frames", o->settings.segmentFrames, "frames per segment")
      ->check(CLI::PositiveNumber)->capture_default_str();
  cmd->add_option("--search-radius", o->settings.searchRadius,
                  "matching radius in pixels, larger than the drift between segments")
      ->check(CLI::PositiveNumber)->capture_default_str();
  cmd->add_option("--iterations", o->settings.iterations, "match-and-average rounds per segment pair")
      ->check(CLI::PositiveNumber)->capture_default_str();
  cmd->add_option("--smoothing", o->settings.smoothing,
                  "segments per local quadratic fit of the drift curve (below 4: none)")
      ->check(CLI::PositiveNumber)->capture_default_str();
  cmd->add_option("--plot", o->plot, "PNG plot of the drift (x red, y blue, per frame)");
  cmd->add_option("--pixelsize", o->pixelSizeNm, "pixel size of the CSV's nm columns")
      ->check(CLI::PositiveNumber)->capture_default_str();
  cmd->callback([o] { RunDrift(*o); });
}

}  // namespace pinpoint::cli
