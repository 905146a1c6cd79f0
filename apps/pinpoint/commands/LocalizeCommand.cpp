// pinpoint localize MOVIE -o LOCS: a camera movie through the library's localization queue, frame
// by frame with back-pressure (memory stays bounded whatever the movie's length), into a table.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include "Progress.h"
#include "commands/Commands.h"
#include "commands/Common.h"
#include "io/CalibrationFile.h"
#include "io/LocalizationTable.h"
#include "io/MovieReader.h"
#include "pinpoint/pinpoint.h"

namespace pinpoint::cli {
namespace {

struct LocalizeOptions {
  std::string movie, output, format, calibrationFile, dtype = "uint16";
  int rawWidth = 0, rawHeight = 0;
  float sigma = 0, threshold = 0, pixelSizeNm = 100;
  int roisize = 0, streams = 3, maxSpots = 2000;
  bool keepAll = false, quiet = false;
  CameraOptions camera;
};

// The localization queues fit every spot with at most this many iterations.
constexpr int kQueueMaxIterations = 100;

using QueuePtr = std::unique_ptr<ImageProcessingQueueBase, void (*)(ImageProcessingQueueBase*)>;

// Everything the queue is built from, resolved from the options and the movie.
struct Setup {
  bool is3D = false;
  float sigma = 0;  // 2D width, or the 3D model's width at z = 0 (for the detector's defaults)
  Gauss3D_Calibration calibration{};
  SpotDetectorConfig detector{};
  std::string sigmaSource;
};

int FramePixelTypeOf(PixelType type) {
  switch (type) {
    case PixelType::UInt8: return FramePixel_U8;
    case PixelType::UInt16: return FramePixel_U16;
    case PixelType::Float32: return FramePixel_F32;
  }
  return -1;
}

// The movie's first frames in photons per pixel, as the queue sees them after its camera correction.
std::vector<float> PhotonFrames(MovieReader& movie, const CameraOptions& camera, int count) {
  const MovieInfo& info = movie.Info();
  const size_t frameBytes = info.FrameBytes();
  std::vector<uint8_t> pixels(frameBytes * size_t(count));
  for (int f = 0; f < count; ++f) movie.ReadFrame(f, pixels.data() + frameBytes * size_t(f));
  CameraMaps maps;
  if (camera.HasMaps()) maps = LoadCameraMaps(camera, info.width, info.height);
  else maps.offset = {camera.offset}, maps.gain = {camera.gain};
  std::vector<float> photons(size_t(info.width) * size_t(info.height) * size_t(count));
  ClearLastError();
  Localize_FramesToPhotons(pixels.data(), FramePixelTypeOf(info.type), count, info.width, info.height,
                           maps.offset.data(), maps.gain.data(), camera.HasMaps(), photons.data());
  ThrowOnLibraryError("camera");
  return photons;
}

Setup ResolveSetup(MovieReader& movie, const LocalizeOptions& o) {
  Setup s;
  float sigma = o.sigma;
  if (!o.calibrationFile.empty()) {
    if (o.sigma > 0) throw CommandError("--sigma and --calibration: give one (2D or 3D)");
    s.is3D = true;
    s.calibration = LoadCalibrationFile(o.calibrationFile);
    sigma = std::sqrt(s.calibration.x.sigma0 * s.calibration.y.sigma0);
    s.sigmaSource = "3D calibration " + o.calibrationFile;
  }
  const bool measure = !(sigma > 0);
  const int frames = measure ? std::min(LOCALIZE_SIGMA_FRAMES, movie.Info().frames) : 1;
  const std::vector<float> photons = PhotonFrames(movie, o.camera, frames);
  LocalizationSettings settings{};
  ClearLastError();
  Localize_ResolveSettings(photons.data(), frames, movie.Info().width, movie.Info().height, measure ? 0 : sigma,
                           o.roisize, o.threshold > 0 ? o.threshold : -1, nullptr, &settings);
  ThrowOnLibraryError(measure ? "no --sigma given, and measuring it from the movie failed" : "--roisize");
  s.sigma = settings.sigma;
  s.detector = settings.detector;
  if (measure)
    s.sigmaSource = "measured: median of " + std::to_string(settings.sigmaFits) + " free-width fits in the first " +
                    std::to_string(settings.sigmaFrames) + " frames";
  else if (!s.is3D)
    s.sigmaSource = "given";
  return s;
}

QueuePtr CreateQueue(const Setup& s, const MovieInfo& info, const LocalizeOptions& o,
                     sCMOS_CalibrationTransform** camera) {
  ImageQueueConfig config(info.width, info.height, 20, 1, o.streams);
  std::unique_ptr<ISpotDetectorFactory, void (*)(ISpotDetectorFactory*)> detector(
      SpotDetector_Configure(&s.detector), SpotDetector_DestroyFactory);
  ThrowOnLibraryError("detector");
  ImageProcessingQueueBase* queue =
      s.is3D ? Gauss3D_CreateImageQueue(&config, &s.calibration, s.detector.roisize, o.maxSpots,
                                        detector.get(), camera)
             : Gauss2D_CreateImageQueue(&config, s.sigma, s.detector.roisize, o.maxSpots,
                                        detector.get(), camera);
  if (!queue) ThrowOnLibraryError("queue");
  return QueuePtr(queue, IPQ_Destroy);
}

void SetCamera(sCMOS_CalibrationTransform* transform, const MovieInfo& info, const CameraOptions& c) {
  CameraMaps maps;
  if (c.HasMaps()) {
    maps = LoadCameraMaps(c, info.width, info.height);
  } else {
    const size_t n = size_t(info.width) * info.height;
    maps.offset.assign(n, c.offset);
    maps.gain.assign(n, c.gain);
    maps.variance.assign(n, c.readNoise * c.readNoise);
  }
  ClearLastError();
  sCMOS_SetCameraCalibration(transform, maps.offset.data(), maps.gain.data(), maps.variance.data());
  ThrowOnLibraryError("camera calibration");
}

// Moves finished frames' records out of the queue into the table (and frees them in the queue).
class ResultCollector {
 public:
  ResultCollector(ImageProcessingQueueBase* queue, const Setup& setup, bool keepAll)
      : queue_(queue), setup_(setup), keepAll_(keepAll) {}

  void Collect(int pushed) {
    while (next_ < pushed) {
      int count = IPQ_GetResultCount(queue_, next_);
      if (count < 0) return;  // not done yet (abandoned frames are settled by Drain)
      Take(next_, count);
      ++next_;
    }
  }

  // After the queue is flushed: frames without an entry were abandoned by the queue.
  void Drain(int pushed) {
    for (; next_ < pushed; ++next_) {
      int count = IPQ_GetResultCount(queue_, next_);
      if (count < 0) ++abandoned_;
      else Take(next_, count);
    }
  }

  LocalizationTable table;
  long kept = 0, flagged = 0, abandoned_ = 0;
  int next_ = 0;

 private:
  template <typename Record>
  void Append(int frame, const std::vector<Record>& records) {
    std::vector<int32_t> status(records.size());
    ClearLastError();
    Localize_ClassifyResults(records.data(), int(records.size()), int(sizeof(Record)),
                             setup_.detector.roisize, kQueueMaxIterations, status.data());
    ThrowOnLibraryError("fit status");
    for (size_t i = 0; i < records.size(); ++i) {
      const Record& r = records[i];
      if (status[i] != FitStatus_Converged && !keepAll_) {
        ++flagged;
        continue;
      }
      Localization l;
      const int k = setup_.is3D ? 1 : 0;  // z sits between y and I in the 3D record
      l.frame = frame;
      l.x = r.estimate[0] + float(r.roiPosition[0]);
      l.y = r.estimate[1] + float(r.roiPosition[1]);
      l.z = setup_.is3D ? r.estimate[2] : 0;
      l.photons = r.estimate[2 + k];
      l.bg = r.estimate[3 + k];
      l.crlbX = r.crlb[0], l.crlbY = r.crlb[1], l.crlbZ = setup_.is3D ? r.crlb[2] : 0;
      l.crlbPhotons = r.crlb[2 + k], l.crlbBg = r.crlb[3 + k];
      l.sigmaX = l.sigmaY = setup_.sigma;
      if (setup_.is3D) Localize_Gauss3DWidths(&setup_.calibration, l.z, &l.sigmaX, &l.sigmaY);
      l.logLikelihood = r.logLikelihood, l.iterations = r.iterations, l.score = r.score;
      table.locs.push_back(l);
      ++kept;
    }
  }

  void Take(int frame, int count) {
    if (setup_.is3D) Fetch<EstimationResult5>(frame, count);
    else Fetch<EstimationResult4>(frame, count);
    IPQ_DeleteResults(queue_, frame, frame);
  }

  template <typename Record>
  void Fetch(int frame, int count) {
    std::vector<Record> records(static_cast<size_t>(count));
    if (count > 0) IPQ_GetResults(queue_, frame, records.data(), int(count * sizeof(Record)));
    Append(frame, records);
  }

  ImageProcessingQueueBase* queue_;
  const Setup& setup_;
  bool keepAll_;
};

void PushFrame(ImageProcessingQueueBase* queue, int frame, PixelType type, const void* pixels) {
  switch (type) {
    case PixelType::UInt8: IPQ_PushFrameU8(queue, frame, static_cast<const uint8_t*>(pixels)); break;
    case PixelType::UInt16: IPQ_PushFrameU16(queue, frame, static_cast<const uint16_t*>(pixels)); break;
    case PixelType::Float32: IPQ_PushFrameF32(queue, frame, static_cast<const float*>(pixels)); break;
  }
}

void RunLocalize(const LocalizeOptions& o) {
  RawLayout layout;
  const bool rawLayoutGiven = o.rawWidth > 0 || o.rawHeight > 0;
  if (rawLayoutGiven) {
    layout.width = o.rawWidth, layout.height = o.rawHeight;
    try {
      layout.type = ParsePixelType(o.dtype);
    } catch (const std::invalid_argument& e) {
      throw CommandError(std::string("--dtype: ") + e.what());
    }
  }
  std::unique_ptr<MovieReader> movie = OpenMovie(o.movie, rawLayoutGiven ? &layout : nullptr);
  const MovieInfo& info = movie->Info();
  const TableFormat format = o.format.empty() ? TableFormatOf(o.output) : ParseTableFormat(o.format);

  const Setup setup = ResolveSetup(*movie, o);
  const bool camera = o.camera.HasMaps() || o.camera.offset != 0 || o.camera.gain != 1 || o.camera.readNoise != 0;
  sCMOS_CalibrationTransform* transform = nullptr;
  QueuePtr queue = CreateQueue(setup, info, o, camera ? &transform : nullptr);
  if (camera) SetCamera(transform, info, o.camera);

  ClearLastError();
  IPQ_Start(queue.get());
  ThrowOnLibraryError("queue");
  ResultCollector results(queue.get(), setup, o.keepAll);
  Progress progress(info.frames, o.quiet);
  std::vector<uint8_t> pixels(info.FrameBytes());
  // Back-pressure on both the frames waiting and the frames held: the queue releases frames in
  // frame order, so finished frames wait behind a slower one and the waiting count alone does not
  // bound memory.
  int maxLength = 0;
  IPQ_GetQueueLength(queue.get(), &maxLength);
  const int maxInMemory = maxLength + o.streams + 1;
  auto mustWait = [&] {
    return IPQ_GetQueueLength(queue.get(), nullptr) >= maxLength ||
           IPQ_GetFramesInMemory(queue.get()) >= maxInMemory;
  };
  for (int f = 0; f < info.frames; ++f) {
    movie->ReadFrame(f, pixels.data());
    while (mustWait()) {
      results.Collect(f);
      progress.Update(results.next_, results.kept);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ClearLastError();
    PushFrame(queue.get(), f, info.type, pixels.data());
    ThrowOnLibraryError("frame " + std::to_string(f + 1));
    results.Collect(f);
    progress.Update(results.next_, results.kept);
  }
  IPQ_Flush(queue.get());
  results.Drain(info.frames);
  progress.Finish(info.frames, results.kept);
  const std::string queueError = IPQ_GetLastError(queue.get());
  IPQ_Stop(queue.get());

  LocalizationTable& table = results.table;
  table.is3D = setup.is3D;
  table.movieInfo = {{"Byte Order", "<"}, {"Data Type", PixelTypeName(info.type)},
                     {"Frames", std::to_string(info.frames)}, {"Height", std::to_string(info.height)},
                     {"Width", std::to_string(info.width)}, {"File", o.movie}};
  table.settings = {{"Generated by", "pinpoint localize"},
                    {"Box Size", std::to_string(setup.detector.roisize)},
                    {"Min. Net Gradient", std::to_string(setup.detector.minIntensity)},
                    {"Pixelsize", std::to_string(o.pixelSizeNm)},
                    {"Sigma", std::to_string(setup.sigma)},
                    {"Model", setup.is3D ? "astigmatic 3D Gaussian" : "2D Gaussian"}};
  SaveTable(table, o.output, format, o.pixelSizeNm);

  double seconds = progress.ElapsedSeconds();
  double meanPrecision = 0;
  for (const Localization& l : table.locs) meanPrecision += std::sqrt(0.5 * (l.crlbX * l.crlbX + l.crlbY * l.crlbY));
  if (!table.locs.empty()) meanPrecision /= double(table.locs.size());
  std::printf("%s: %d frames, %zu localizations, mean precision %.3f px (%.1f nm), %.1f s (%.0f frames/s)\n",
              o.output.c_str(), info.frames, table.locs.size(), meanPrecision, meanPrecision * o.pixelSizeNm,
              seconds, seconds > 0 ? info.frames / seconds : 0.0);
  std::printf("  sigma %.3f px (%s), roisize %d, threshold %.2f\n", setup.sigma, setup.sigmaSource.c_str(),
              setup.detector.roisize, setup.detector.minIntensity);
  if (results.flagged)
    std::printf("  %ld fits dropped (not converged, at a limit or non-finite); --keep-all keeps them\n",
                results.flagged);
  if (!info.truncation.empty())
    std::printf("  %s: %s; localized the %d complete frames\n", o.movie.c_str(), info.truncation.c_str(), info.frames);
  if (results.abandoned_)
    std::printf("  %ld frames were abandoned by the queue: %s\n", results.abandoned_, queueError.c_str());
}

}  // namespace

void AddLocalizeCommand(CLI::App& app) {
  auto o = std::make_shared<LocalizeOptions>();
  CLI::App* cmd = app.add_subcommand("localize", "Localize the emitters of a camera movie");
  cmd->add_option("MOVIE", o->movie, "movie (.tif stack, or raw with a .yaml sidecar)")->required()
      ->check(CLI::ExistingFile);
  cmd->add_option("-o,--output", o->output, "localization table (.csv or .hdf5)")->required();
  cmd->add_option("--format", o->format, "table format: csv or hdf5 (default: from the extension)")
      ->check(CLI::IsMember({"csv", "hdf5"}));
  cmd->add_option("--sigma", o->sigma, "PSF width, pixels (2D model; default: measured from the movie)")->check(CLI::PositiveNumber);
  cmd->add_option("--calibration", o->calibrationFile, "astigmatic 3D calibration (YAML): the 3D model")
      ->check(CLI::ExistingFile);
  cmd->add_option("--roisize", o->roisize, "ROI side, pixels (default from sigma)")->check(CLI::Range(3, 64));
  cmd->add_option("--threshold", o->threshold,
                  "detection threshold in photons of the box-filter difference (default: from the first "
                  "frame's noise)")->check(CLI::PositiveNumber);
  cmd->add_option("--streams", o->streams, "frames in flight")->check(CLI::Range(1, 16))->capture_default_str();
  cmd->add_option("--max-spots", o->maxSpots, "largest number of spots fitted per frame")
      ->check(CLI::Range(1, 1000000))->capture_default_str();
  cmd->add_option("--pixelsize", o->pixelSizeNm, "pixel size in nm (CSV columns)")->check(CLI::PositiveNumber)
      ->capture_default_str();
  cmd->add_option("--width", o->rawWidth, "raw movie without sidecar: frame width")->check(CLI::PositiveNumber);
  cmd->add_option("--height", o->rawHeight, "raw movie without sidecar: frame height")->check(CLI::PositiveNumber);
  cmd->add_option("--dtype", o->dtype, "raw movie without sidecar: uint8, uint16 or float32")->capture_default_str();
  cmd->add_flag("--keep-all", o->keepAll, "keep fits that did not converge, sit at a limit or are non-finite");
  cmd->add_flag("-q,--quiet", o->quiet, "no progress output");
  AddCameraOptions(*cmd, o->camera, /*emGain=*/false);
  cmd->callback([o] { RunLocalize(*o); });
}

}  // namespace pinpoint::cli
