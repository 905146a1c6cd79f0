// pinpoint drift LOCS -o CORRECTED: the drift of a localization table estimated by the library
// (Drift_Estimate: rcc, aim, fiducials or nn) and subtracted; optionally the drift per frame as a
// CSV table and a PNG plot.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/Commands.h"
#include "commands/Common.h"
#include "commands/DriftPlot.h"
#include "io/AtomicFile.h"
#include "io/LocalizationTable.h"
#include "io/OutputPaths.h"
#include "pinpoint/pinpoint.h"

namespace pinpoint::cli {
namespace {

// Both the list of accepted --method names and their library identifiers. RunDrift checks a name
// against it before SettingsOf looks it up with at(), which would otherwise throw a less helpful
// error.
const std::map<std::string, int> kMethods = {{"rcc", DRIFT_METHOD_RCC},
                                             {"aim", DRIFT_METHOD_AIM},
                                             {"fiducials", DRIFT_METHOD_FIDUCIALS},
                                             {"nn", DRIFT_METHOD_NEAREST_NEIGHBOR}};

// An empty optional means that the option was not given, so the library's default for the chosen
// method stands. The same option can thus have a different default for each method, as --radius
// does.
struct DriftOptions {
  std::string locs, output, plot, driftTable;
  std::string method = "aim";
  int segmentFrames = 0;
  std::optional<float> radius, histogramPixel, maxDrift, searchWindow, minFrameFraction;
  std::optional<int> smoothingFrames, iterations, smoothing;
  std::vector<std::string> picked;  // "x,y" in camera pixels
  float pixelSizeNm = 100;
  bool pixelSizeGiven = false;
};

// Starts from the library's defaults for the method and overlays the options that were given. The
// defaults have to come first, because they fill the whole structure.
DriftSettings SettingsOf(const DriftOptions& o) {
  DriftSettings s;
  Drift_DefaultSettings(kMethods.at(o.method), &s);
  // Copied without a test because 0 is itself a valid setting, the one that leaves the segment
  // length to be derived from the number of frames.
  s.segmentFrames = o.segmentFrames;
  auto take = [](auto& field, const auto& option) {
    if (option) field = *option;
  };
  take(s.radius, o.radius);
  take(s.pixelSize, o.histogramPixel);
  take(s.maxDrift, o.maxDrift);
  take(s.searchWindow, o.searchWindow);
  take(s.minFrameFraction, o.minFrameFraction);
  take(s.smoothingFrames, o.smoothingFrames);
  take(s.iterations, o.iterations);
  take(s.smoothingSegments, o.smoothing);
  return s;
}

// Returns the positions flat, as x0, y0, x1, y1 and so on, the layout that Drift_Estimate is
// given; the number of fiducials is therefore half the size.
std::vector<float> PickedPositions(const std::vector<std::string>& picked) {
  std::vector<float> xy;
  for (const std::string& p : picked) {
    size_t used = 0;
    try {
      const size_t comma = p.find(',');
      if (comma == std::string::npos) throw std::invalid_argument(p);
      xy.push_back(std::stof(p.substr(0, comma), &used));
      xy.push_back(std::stof(p.substr(comma + 1), &used));
      // Text after the second number is refused. For "12.5,30" the comma is at 4 and 2 characters
      // are used, so 4 + 1 + 2 = 7 equals the length; "12.5,30px" has length 9 and fails.
      if (comma + 1 + used != p.size()) throw std::invalid_argument(p);
    } catch (const std::exception&) {
      throw CommandError("--pick " + p + ": expected X,Y in camera pixels");
    }
  }
  return xy;
}

// Writes one row per frame, including frames without localizations. drift holds stride values per
// frame, dx and dy in pixels and, when stride is 3, dz in um.
void WriteDriftTable(const std::string& path, const std::vector<float>& drift, int stride,
                     float pixelSizeNm) {
  AtomicFile file(path);
  {
    // The stream lives in its own block so that the file is closed before Commit puts it in place.
    std::ofstream out(file.TempPath());
    out << "frame,dx [nm],dy [nm],dx [px],dy [px]" << (stride == 3 ? ",dz [nm]" : "") << "\n";
    char row[160];
    for (size_t f = 0; f < drift.size() / stride; ++f) {
      const float dx = drift[f * stride], dy = drift[f * stride + 1];
      // Each shift appears in both units: 0.5 px at 100 nm per pixel gives 50.0000 and 0.500000.
      std::snprintf(row, sizeof row, "%zu,%.4f,%.4f,%.6f,%.6f", f, dx * pixelSizeNm,
                    dy * pixelSizeNm, dx, dy);
      out << row;
      if (stride == 3) out << "," << drift[f * stride + 2] * 1000;  // z in um
      out << "\n";
    }
    // Flushing here brings out a failed write while it can still stop the commit.
    if (!out.flush()) throw CommandError(path + ": cannot write the drift table");
  }
  file.Commit();
}

// Checks the method, the paths and the picks before loading the table, so a typing mistake fails
// quickly and before anything is written. After that it estimates, subtracts, saves the table and
// then the optional files.
void RunDrift(const DriftOptions& o) {
  if (!kMethods.count(o.method))
    throw CommandError("--method " + o.method + ": expected rcc, aim, fiducials or nn");
  const TableFormat format = TableFormatOf(o.output);
  std::vector<NamedFile> inputs{{o.locs, "the table"}};
  // An HDF5 table comes with a sidecar file, which counts as an input too, so the output checks
  // also cover its path.
  if (TableFormatOf(o.locs) == TableFormat::Hdf5)
    inputs.push_back({TableSidecarPath(o.locs), "the sidecar of the table " + o.locs});
  CheckTableOutput(o.output, format, inputs);
  std::vector<NamedFile> extras;
  if (!o.driftTable.empty()) extras.push_back({o.driftTable, "the drift table"});
  if (!o.plot.empty()) extras.push_back({o.plot, "the drift plot"});
  CheckOutputs(inputs, extras);
  // Refuses an extra file that has the path of the corrected table, and two extras with the same
  // path, where the later one would replace the earlier. The comparison is on the text of the
  // paths.
  for (const NamedFile& e : extras)
    if (e.path == o.output || (extras.size() == 2 && extras[0].path == extras[1].path))
      throw CommandError(e.path + ": given for two outputs");
  const std::vector<float> picked = PickedPositions(o.picked);

  LocalizationTable table = LoadTable(o.locs, o.pixelSizeNm);
  const int n = int(table.locs.size());
  if (n == 0) throw CommandError(o.locs + ": the table has no localizations");
  float pixelSizeNm = o.pixelSizeNm;
  // An explicit --pixelsize wins, then the size recorded in the table, then the option's default
  // of 100. This is why the callback has to pass on whether the option was given: the value alone
  // cannot tell a typed 100 from the default.
  if (!o.pixelSizeGiven)
    if (const std::optional<double> recorded = PositiveMetadata(table, "Pixelsize", false))
      pixelSizeNm = float(*recorded);
  const DriftSettings settings = SettingsOf(o);
  // Only the fiducial method on a 3D table yields a z drift. This flag must agree with the stride,
  // the z pointer handed to the estimator and the subtraction below, or values would be read at
  // the wrong offsets.
  const bool withZ = table.is3D && settings.method == DRIFT_METHOD_FIDUCIALS;
  std::vector<float> x(n), y(n), z(n);
  std::vector<int32_t> frames(n);
  int last = 0;
  for (int i = 0; i < n; ++i) {
    x[i] = table.locs[i].x, y[i] = table.locs[i].y, z[i] = table.locs[i].z;
    frames[i] = table.locs[i].frame;
    last = std::max(last, frames[i]);
  }
  // Frames count from 0, so a last frame of 9999 means 10000 frames and, with stride 2, a drift of
  // 20000 floats. Sizing by the highest frame number keeps the lookups by l.frame below the end of
  // the vector.
  const int numFrames = last + 1, stride = withZ ? 3 : 2;
  std::vector<float> drift(size_t(numFrames) * stride);
  DriftSummary summary{};
  // Without this, a message left over from an earlier library call could be reported as the reason
  // for a failed estimate.
  ClearLastError();
  if (!Drift_Estimate(x.data(), y.data(), withZ ? z.data() : nullptr, frames.data(), n, &settings,
                      picked.empty() ? nullptr : picked.data(), int(picked.size() / 2), numFrames,
                      drift.data(), &summary))
    ThrowOnLibraryError("drift estimate");
  // Table and drift share their units, pixels for x and y, so the subtraction needs no scaling.
  // With stride 2, a localization in frame 7 uses elements 14 and 15.
  for (Localization& l : table.locs) {
    l.x -= drift[size_t(l.frame) * stride];
    l.y -= drift[size_t(l.frame) * stride + 1];
    if (withZ) l.z -= drift[size_t(l.frame) * stride + 2];
  }
  // A non-zero fiducial count tells which kind of estimate was made; otherwise the number of
  // segments is reported. The text goes into both the table's settings and the printed summary.
  const std::string used = summary.fiducials ? std::to_string(summary.fiducials) + " fiducials"
                                             : std::to_string(summary.segments) + " segments";
  // Added before SaveTable, so the entry is part of the table that is handed over for saving.
  table.settings.push_back({"drift correction", o.method + ", " + used});
  SaveTable(table, o.output, format, pixelSizeNm);
  if (!o.driftTable.empty()) WriteDriftTable(o.driftTable, drift, stride, pixelSizeNm);
  if (!o.plot.empty()) WriteDriftPlot({drift, stride, pixelSizeNm}, o.plot);
  std::printf("%s: %d localizations, %s (%s), drift at frame %d: (%.2f, %.2f) nm\n",
              o.output.c_str(), n, used.c_str(), o.method.c_str(), last,
              drift[size_t(last) * stride] * pixelSizeNm,
              drift[size_t(last) * stride + 1] * pixelSizeNm);
  // pairs counts the segment pairs that were kept, so the total is the sum: 45 kept and 3 dropped
  // print as "3 of 48".
  if (summary.pairsDropped)
    std::printf("%d of %d segment pairs dropped for disagreeing with the others\n",
                summary.pairsDropped, summary.pairs + summary.pairsDropped);
}

}  // namespace

// Registers the subcommand and binds its options to a shared DriftOptions, which the callback's
// capture keeps alive until parsing has filled it. Options bound to an optional field state their
// default in the help text, as the field itself is empty until the option is given.
void AddDriftCommand(CLI::App& app) {
  auto o = std::make_shared<DriftOptions>();
  CLI::App* cmd = app.add_subcommand("drift", "Estimate and remove the drift of a localization table");
  cmd->add_option("LOCS", o->locs, "localization table (.csv or .hdf5)")->required()
      ->check(CLI::ExistingFile);
  cmd->add_option("-o,--output", o->output, "corrected table (.csv or .hdf5)")->required();
  cmd->add_option("--method", o->method,
                  "rcc (cross-correlation), aim (intersection maximisation), fiducials, nn "
                  "(nearest neighbour)")
      ->capture_default_str();
  cmd->add_option("--segment,--segment-frames", o->segmentFrames,
                  "frames per segment (rcc, aim, nn); 0: a tenth of the frames")
      ->check(CLI::NonNegativeNumber)->capture_default_str();
  cmd->add_option("--radius,--search-radius", o->radius,
                  "px: coincidence radius (aim, default 0.2), fiducial radius (1), nn search radius (1)")
      ->check(CLI::PositiveNumber);
  cmd->add_option("--histogram-pixel", o->histogramPixel, "px: rcc image pixel (default 0.2)")
      ->check(CLI::PositiveNumber);
  cmd->add_option("--max-drift", o->maxDrift, "px: largest shift rcc searches (default 10)")
      ->check(CLI::PositiveNumber);
  cmd->add_option("--search-window", o->searchWindow,
                  "px: largest shift between consecutive segments for aim (default 1)")
      ->check(CLI::PositiveNumber);
  cmd->add_option("--min-frame-fraction", o->minFrameFraction,
                  "fiducials: fraction of frames a fiducial is seen in (default 0.8)")
      ->check(CLI::Range(0.0, 1.0));
  cmd->add_option("--smoothing-frames", o->smoothingFrames,
                  "fiducials: frames per local quadratic fit (default 50)")
      ->check(CLI::NonNegativeNumber);
  cmd->add_option("--pick", o->picked, "X,Y: a fiducial's position in px (repeat; fiducials)");
  cmd->add_option("--iterations", o->iterations, "nn: match-and-average rounds (default 10)")
      ->check(CLI::PositiveNumber);
  cmd->add_option("--smoothing", o->smoothing, "nn: segments per local quadratic fit (default 5)")
      ->check(CLI::PositiveNumber);
  cmd->add_option("--drift-table", o->driftTable, "CSV of the drift per frame (nm and px)");
  cmd->add_option("--plot", o->plot, "PNG plot of the drift against the frame");
  CLI::Option* pixelSize =
      cmd->add_option("--pixelsize", o->pixelSizeNm,
                      "nm per pixel (CSV columns, drift in nm; default: the table's, else 100)")
          ->check(CLI::PositiveNumber);
  // Whether --pixelsize was typed is known only after parsing, so the count is read here and not
  // while the options are being added.
  cmd->callback([o, pixelSize] {
    o->pixelSizeGiven = pixelSize->count() > 0;
    RunDrift(*o);
  });
}

}  // namespace pinpoint::cli
