// pinpoint localize MOVIE -o LOCS: a camera movie localized into a table by the library's
// localizer, in bounded memory whatever the movie's length: frames are read a chunk at a time and
// pushed, rows taken as they come. By default on CPU threads; with --cuda through the device's
// localization queue; with --silm PATTERNS.yaml the movie was taken under cycling illumination
// patterns and is fitted window by window under them (always through its queue).
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Progress.h"
#include "commands/Commands.h"
#include "commands/LocalizeOptions.h"
#include "commands/LocalizeRun.h"
#include "io/LocalizationTable.h"
#include "io/MovieReader.h"
#include "io/OutputPaths.h"
#include "io/TableWriter.h"

namespace pinpoint::cli {
namespace localize {
namespace {

// Says in words where the PSF width came from. The order matters: a calibration or spline file
// decides the answer before the summary is looked at, and a guess is told apart from a width that
// was given before the measured case is described.
std::string SigmaSourceText(const LocalizeOptions& o, const LocalizerSummary& s) {
  if (!o.calibrationFile.empty()) return "3D calibration " + o.calibrationFile;
  if (!o.psfFile.empty()) return "the spline's sharpest plane, " + o.psfFile;
  if (s.settings.sigmaSource == SigmaSource_Guessed) return "a guess: the width could not be measured";
  if (s.settings.sigmaSource != SigmaSource_Measured) return "given";
  return "measured: median of " + std::to_string(s.settings.sigmaFits) + " free-width fits in the first " +
         std::to_string(s.settings.sigmaFrames) + " frames";
}

// Runs the whole command: opens the movie, checks the output path against the inputs, builds the
// setup, streams rows to the writer, completes the file with its metadata and prints the summary.
// The metadata comes last because the width, the threshold and the drop counts it records are
// taken from the summary of the finished run.
void RunLocalize(const LocalizeOptions& o) {
  RawLayout layout;
  // Either dimension alone selects the raw layout, so a lone --width is passed on with a height
  // that was not given rather than silently dropped.
  const bool rawLayoutGiven = o.rawWidth > 0 || o.rawHeight > 0;
  if (rawLayoutGiven) {
    layout.width = o.rawWidth, layout.height = o.rawHeight;
    // The parser's exception is rethrown as a CommandError that names the option, so the user sees
    // which argument was wrong.
    try {
      layout.type = ParsePixelType(o.dtype);
    } catch (const std::invalid_argument& e) {
      throw CommandError(std::string("--dtype: ") + e.what());
    }
  }
  MovieOptions movieOptions;
  // Points at the local layout, which lives until the end of this function and so outlasts the
  // reader. Null means that no raw layout was given on the command line.
  movieOptions.raw = rawLayoutGiven ? &layout : nullptr;
  movieOptions.channel = o.channel, movieOptions.position = o.position, movieOptions.dataset = o.dataset;
  // Following is expressed through the timeout alone: 0 stands for a movie that is not followed,
  // whatever --follow-timeout says.
  movieOptions.followSeconds = o.follow ? o.followTimeout : 0;
  std::unique_ptr<MovieReader> movie = OpenMovie(o.movie, movieOptions);
  const MovieInfo& info = movie->Info();
  // An explicit --format wins over the extension of the output file.
  const TableFormat format = o.format.empty() ? TableFormatOf(o.output) : ParseTableFormat(o.format);
  // Collects the files this run reads, so that the output path can be checked against them before
  // OpenTableWriter gets to it. Options that were not given contribute an empty name. A new option
  // that names an input file belongs in this list too.
  std::vector<NamedFile> inputs = MovieInputFiles(o.movie);
  for (const std::string& file : {o.calibrationFile, o.silmFile, o.psfFile}) inputs.push_back({file, "a settings file"});
  for (const std::string& map : o.camera.maps) inputs.push_back({map, "a camera map"});
  CheckTableOutput(o.output, format, inputs);

  // Built before the writer is opened, so an error in the options or settings files ends the
  // command before the output is touched.
  const LocalizerSetup setup = SetupFor(info, o);
  // The pixel size: the option, else what the movie records, else the spline PSF's, else 100 nm.
  const float splinePixelNm = setup.spline ? float(setup.spline->pixelSizeNm) : 0.0f;
  // The first positive value wins. With no option, a movie that records 108 nm and a spline made
  // at 100 nm, the result is 108.
  const float pixelSizeNm = o.pixelSizeNm > 0    ? o.pixelSizeNm
                            : info.pixelSizeNm > 0 ? info.pixelSizeNm
                            : splinePixelNm > 0    ? splinePixelNm
                                                   : 100.0f;
  // Repeats the order of the choice above, and the two must change together, or the table would
  // name the wrong origin for its pixel size.
  const std::string pixelSizeSource = o.pixelSizeNm > 0      ? std::string("--pixelsize")
                                      : info.pixelSizeNm > 0 ? info.pixelSizeSource
                                      : splinePixelNm > 0    ? o.psfFile + ": metadata pixel_size"
                                                             : std::string("default");
  LocalizationTable table;  // its metadata; the rows go to the file as they come
  table.is3D = setup.Is3D();
  std::unique_ptr<TableWriter> writer = OpenTableWriter(o.output, format, table.is3D, pixelSizeNm);
  // Summed while the rows stream past, since they are not kept in memory and could not be averaged
  // afterwards.
  double precisionSum = 0;
  // Receives the rows batch by batch during LocalizeMovie. It captures the sum and the writer by
  // reference, so it must not be called after this function returns.
  const RowSink rows = [&](const Localization* batch, size_t count) {
    // Each row adds the root mean square of its x and y precision: 0.06 and 0.08 px give sqrt(0.5
    // * (0.0036 + 0.0064)), about 0.071 px.
    for (size_t i = 0; i < count; ++i)
      precisionSum += std::sqrt(0.5 * (batch[i].crlbX * batch[i].crlbX + batch[i].crlbY * batch[i].crlbY));
    writer->Append(batch, count);
  };
  Progress progress(info.frames, o.quiet);
  const RunResult run = LocalizeMovie(*movie, setup, rows, progress);
  // A frame that could not be read ends the movie: the frames before it are the table's.
  const int frames = run.cut.empty() ? info.frames : run.framesRead;
  // The writer's count is the number of rows in the table, as table.locs stays empty here.
  const size_t rowCount = writer->Rows();
  progress.Finish(frames, long(rowCount));
  // A reference into run, which lives to the end of the function.
  const LocalizerSummary& s = run.summary;
  const SpotDetectorConfig& detector = s.settings.detector;

  // Frames is the number actually localized, so a movie cut short by a read error is not recorded
  // with its full length.
  table.movieInfo = {{"Byte Order", "<"}, {"Data Type", PixelTypeName(info.type)},
                     {"Frames", std::to_string(frames)}, {"Height", std::to_string(info.height)},
                     {"Width", std::to_string(info.width)}, {"File", o.movie}};
  // The channel is recorded when the movie has several or when the user asked for one other than
  // 0; a plain single-channel movie gets no such entry. The position follows the same rule.
  if (info.channels > 1 || o.channel > 0) table.movieInfo.push_back({"Channel", std::to_string(info.channel)});
  if (info.positions > 1 || o.position > 0) table.movieInfo.push_back({"Position", std::to_string(info.position)});
  if (!o.dataset.empty()) table.movieInfo.push_back({"Dataset", o.dataset});
  // Box size, threshold and sigma are taken from the run's summary and not from the options, so
  // the table holds the values in force even where the user left them to be determined from the
  // movie.
  table.settings = {{"Generated by", "pinpoint localize"},
                    {"Box Size", std::to_string(detector.roisize)},
                    {"Detection Threshold (photons)", std::to_string(detector.minIntensity)},
                    {"Pixelsize", std::to_string(pixelSizeNm)},
                    {"Pixelsize Source", pixelSizeSource},
                    {"Sigma", std::to_string(s.settings.sigma)},
                    {"Model", setup.ModelName()},
                    {"Max Spots Per Frame", std::to_string(s.maxSpotsPerFrame)},
                    {"Spots Dropped", std::to_string(s.spotsDropped)},
                    {"Fits Dropped", std::to_string(s.fitsDropped)}};
  // setup.spline is dereferenced only under the spline model; elsewhere in this function it is
  // tested for null first.
  if (setup.settings.model == LocalizerModel_Spline) {
    table.settings.push_back({"Spline PSF", o.psfFile});
    table.settings.push_back({"Spline ROI", std::to_string(setup.spline->Roi())});
  }
  if (setup.settings.model == LocalizerModel_Silm) {
    table.settings.push_back({"Illumination Patterns", o.silmFile});
    table.settings.push_back({"Frame Window", std::to_string(s.frameWindow)});
  }
  // Needs the complete metadata, so entries added to table after this call would not reach the
  // file through it.
  writer->Finish(table);

  double seconds = progress.ElapsedSeconds(), cores = progress.CoresUsed();
  // An empty table would otherwise divide 0 by 0.
  const double meanPrecision = rowCount ? precisionSum / double(rowCount) : 0;
  // Finding no spots is a normal outcome: the table has been completed all the same, and the lines
  // below still report sigma and threshold, which help to explain the result.
  if (rowCount == 0)
    std::printf("%s: %d frames, no spots were found\n", o.output.c_str(), frames);
  else
    std::printf("%s: %d frames, %zu localizations, mean precision %.3f px (%.1f nm), %.1f s (%.0f frames/s, %.1f cores)\n",
                o.output.c_str(), frames, rowCount, meanPrecision, meanPrecision * pixelSizeNm,
                seconds, seconds > 0 ? frames / seconds : 0.0, cores);
  // The temporary string from SigmaSourceText lives until the end of the full expression, so its
  // c_str() is valid throughout the printf call.
  std::printf("  sigma %.3f px (%s), roisize %d, threshold %.2f", s.settings.sigma, SigmaSourceText(o, s).c_str(),
              detector.roisize, detector.minIntensity);
  // Printed only when the threshold was derived from frames of the movie.
  if (s.thresholdFrames > 0) std::printf(" (from the first %d frames)", s.thresholdFrames);
  std::printf("\n");
  if (!run.note.empty()) std::printf("  %s\n", run.note.c_str());
  // A spline calibrated at another pixel size than the movie's has the wrong shape for it.
  if (splinePixelNm > 0 && std::fabs(splinePixelNm - pixelSizeNm) > 0.01f * pixelSizeNm)
    std::printf("  the spline PSF was calibrated at %.1f nm pixels, the movie's are %.1f nm (%s)\n",
                double(splinePixelNm), double(pixelSizeNm), pixelSizeSource.c_str());
  // A window of n frames is first full at frame n, hence n - 1 frames that close none: with
  // windows of 6, the first 5.
  if (setup.settings.model == LocalizerModel_Silm)
    std::printf("  %d illumination patterns, windows of %d frames (the first %d frames close none)\n",
                setup.settings.numPatterns, s.frameWindow, s.frameWindow - 1);
  // This and the notes that follow appear only when something was left out or went wrong, so an
  // ordinary run prints none of them.
  if (s.fitsDropped)
    std::printf("  %lld fits dropped (not converged, at a limit, singular, negative photons or outside the frame); "
                "--keep-all keeps them\n",
                (long long)s.fitsDropped);
  if (s.spotsDropped)
    std::printf("  %lld spots beyond --max-spots %d per frame were not fitted\n", (long long)s.spotsDropped,
                s.maxSpotsPerFrame);
  // Here the movie was already known to be incomplete when it was opened, and info.frames counts
  // only its complete frames. The next note covers a frame that failed while the movie was being
  // read.
  if (!info.truncation.empty())
    std::printf("  %s: %s; localized the %d complete frames\n", o.movie.c_str(), info.truncation.c_str(), info.frames);
  // frames counts the frames read before the failure, so the one that failed is number frames + 1
  // counted from 1: after 120 good frames the message names frame 121.
  if (!run.cut.empty())
    std::printf("  frame %d could not be read (%s); localized the %d frames before it\n", frames + 1, run.cut.c_str(), frames);
  if (s.framesAbandoned)
    std::printf("  %lld frames were abandoned by the queue: %s\n", (long long)s.framesAbandoned, run.queueError.c_str());
}

}  // namespace
}  // namespace localize

// Binds the options to a shared LocalizeOptions that the callback also holds, so it outlives this
// function and is filled in by the time the callback runs. The checks attached here look at one
// option at a time; anything that depends on several options or on the movie is settled in
// RunLocalize or the functions it calls.
void AddLocalizeCommand(CLI::App& app) {
  auto o = std::make_shared<localize::LocalizeOptions>();
  CLI::App* cmd = app.add_subcommand("localize", "Localize the emitters of a camera movie");
  cmd->add_option("MOVIE", o->movie, "movie (.tif stack or series, HDF5, or raw with a .yaml sidecar)")->required()
      ->check(CLI::ExistingFile);
  // Not marked as required, unlike in the filter command, because the callback below can derive a
  // path from the movie's name.
  cmd->add_option("-o,--output", o->output, "localization table (.csv or .hdf5; default: MOVIE_locs.hdf5 beside the movie)");
  cmd->add_option("--format", o->format, "table format: csv or hdf5 (default: from the extension)")
      ->check(CLI::IsMember({"csv", "hdf5"}));
  cmd->add_option("--sigma", o->sigma, "PSF width, pixels (2D model; default: measured from the movie)")->check(CLI::PositiveNumber);
  cmd->add_option("--calibration", o->calibrationFile, "astigmatic 3D calibration (YAML): the 3D model")
      ->check(CLI::ExistingFile);
  cmd->add_option("--psf", o->psfFile,
                  "cubic-spline PSF file (HDF5, the spline layout `pinpoint calibrate --spline` writes): the "
                  "spline model, x, y, z, photons, bg")
      ->check(CLI::ExistingFile);
  cmd->add_option("--silm", o->silmFile,
                  "illumination patterns (YAML): the movie is fitted window by window under them, through the "
                  "structured-illumination queue with or without --cuda")
      ->check(CLI::ExistingFile);
  cmd->add_flag("--cuda", o->cuda,
                "localize through the device's localization queue (default: on the CPU; --silm always "
                "uses its queue)");
  cmd->add_option("--roisize", o->roisize, "ROI side, pixels (default from sigma; at least 6)")->check(CLI::Range(1, 64));
  cmd->add_option("--threshold", o->threshold,
                  "detection threshold in photons of the box-filter difference (default: from the first "
                  "frame's noise)")->check(CLI::PositiveNumber);
  cmd->add_option("--streams", o->streams, "frames in flight in the queue (with --cuda or --silm)")->check(CLI::Range(1, 16))->capture_default_str();
  cmd->add_option("--max-spots", o->maxSpots,
                  "largest number of spots fitted per frame (default: no limit; spots beyond a limit are counted)")
      ->check(CLI::Range(1, 100000000));
  cmd->add_option("--pixelsize", o->pixelSizeNm,
                  "pixel size in nm (CSV columns, summary; default: what the movie records, else 100)")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  // Giving this or --height makes RunLocalize build a raw layout; --dtype has no effect without
  // one of them.
  cmd->add_option("--width", o->rawWidth, "raw movie without sidecar: frame width")->check(CLI::PositiveNumber);
  cmd->add_option("--height", o->rawHeight, "raw movie without sidecar: frame height")->check(CLI::PositiveNumber);
  cmd->add_option("--dtype", o->dtype, "raw movie without sidecar: uint8, uint16 or float32")->capture_default_str();
  cmd->add_option("--channel", o->channel, "channel of a multi-channel movie, from 0")->check(CLI::NonNegativeNumber);
  cmd->add_option("--position", o->position, "stage position of a multi-position movie, from 0")
      ->check(CLI::NonNegativeNumber);
  cmd->add_option("--dataset", o->dataset,
                  "HDF5 movie: the dataset, (frames, height, width) (default: the Imaris layout)");
  cmd->add_flag("--follow", o->follow,
                "the movie is still being written: localize frames as they appear, until the movie holds the "
                "frames its metadata declares, its writer closes it (Linux) or it has not grown for --follow-timeout "
                "seconds");
  // Has an effect only together with --follow.
  cmd->add_option("--follow-timeout", o->followTimeout, "seconds without growth that end --follow")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  cmd->add_flag("--keep-all", o->keepAll, "keep fits that did not converge, sit at a limit or are non-finite");
  cmd->add_flag("-q,--quiet", o->quiet, "no progress output");
  AddCameraOptions(*cmd, o->camera, /*emGain=*/false);
  cmd->callback([o] {
    // The default depends on MOVIE, which is known only after parsing. It has to be set before
    // RunLocalize, which reads the output path for the format, the check against the inputs and
    // the writer.
    if (o->output.empty()) o->output = DefaultTableOutput(o->movie);
    localize::RunLocalize(*o);
  });
}

}  // namespace pinpoint::cli
