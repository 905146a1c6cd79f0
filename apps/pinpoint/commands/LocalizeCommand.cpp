// pinpoint localize MOVIE -o LOCS: a camera movie localized into a table, in bounded memory
// whatever the movie's length. By default on CPU threads, a chunk of frames at a time; with --cuda
// through the library's localization queue, frame by frame with back-pressure. With --silm
// PATTERNS.yaml the movie was taken under cycling illumination patterns and goes through the
// structured-illumination queue (it has no CPU form): each frame closes a window of frames that
// are fitted together under their patterns. Both paths' records become the table the same way.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include "Progress.h"
#include "commands/CameraCorrection.h"
#include "commands/Commands.h"
#include "commands/Common.h"
#include "io/CalibrationFile.h"
#include "io/LocalizationTable.h"
#include "io/MovieReader.h"
#include "io/PatternFile.h"
#include "pinpoint/pinpoint.h"

namespace pinpoint::cli {
namespace {

struct LocalizeOptions {
  std::string movie, output, format, calibrationFile, silmFile, dtype = "uint16";
  int rawWidth = 0, rawHeight = 0;
  float sigma = 0, threshold = 0, pixelSizeNm = 100;
  int roisize = 0, streams = 3, maxSpots = 2000;
  bool keepAll = false, quiet = false, cuda = false;
  CameraOptions camera;
};

// The Gaussian localization queues fit every spot with at most this many iterations.
constexpr int kQueueMaxIterations = 100;
// Damping of the structured-illumination fit's steps.
constexpr float kSilmLevMarLambda = 0.1f;

using QueuePtr = std::unique_ptr<ImageProcessingQueueBase, void (*)(ImageProcessingQueueBase*)>;

// Everything the queue is built from, resolved from the options and the movie.
struct Setup {
  bool is3D = false;
  float sigma = 0;  // 2D width, or the 3D model's width at z = 0 (for the detector's defaults)
  Gauss3D_Calibration calibration{};
  SpotDetectorConfig detector{};
  std::string sigmaSource;
  bool isSilm = false;
  PatternFile silm;  // with isSilm: the patterns, window and fit settings
  int maxIterations = kQueueMaxIterations;
  int Window() const { return isSilm ? silm.Window() : 1; }
};

// The movie's first frames in photons per pixel, as the queue sees them after its camera correction.
std::vector<float> PhotonFrames(MovieReader& movie, const CameraOptions& camera, int count) {
  const MovieInfo& info = movie.Info();
  const size_t frameBytes = info.FrameBytes();
  std::vector<uint8_t> pixels(frameBytes * size_t(count));
  for (int f = 0; f < count; ++f) movie.ReadFrame(f, pixels.data() + frameBytes * size_t(f));
  return CameraCorrection(camera, info).Photons(pixels.data(), count);
}

// The structured-illumination detector sees the average of a window of frames, whose noise is
// lower than one frame's: the threshold comes from the average of the first window.
float SilmThreshold(MovieReader& movie, const CameraOptions& camera, const Setup& s) {
  const MovieInfo& info = movie.Info();
  const int frames = std::min(s.Window(), info.frames);
  const std::vector<float> photons = PhotonFrames(movie, camera, frames);
  const size_t n = size_t(info.width) * size_t(info.height);
  std::vector<float> average(n, 0.0f);
  for (int f = 0; f < frames; ++f)
    for (size_t i = 0; i < n; ++i) average[i] += photons[size_t(f) * n + i] / float(frames);
  ClearLastError();
  const float threshold = Localize_SuggestThreshold(average.data(), info.width, info.height, 1.0f, &s.detector);
  ThrowOnLibraryError("automatic threshold");
  return threshold;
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
  if (!o.silmFile.empty()) {
    if (s.is3D) throw CommandError("--silm and --calibration: the structured-illumination fit is 2D");
    s.isSilm = true;
    s.silm = LoadPatternFile(o.silmFile);
    s.maxIterations = s.silm.maxIterations;
    if (movie.Info().frames < s.Window())
      throw CommandError(o.silmFile + ": a window of " + std::to_string(s.Window()) + " frames, the movie has " +
                         std::to_string(movie.Info().frames));
  }
  const bool measure = o.calibrationFile.empty() && !(o.sigma > 0);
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
  if (s.isSilm && !(o.threshold > 0)) s.detector.minIntensity = SilmThreshold(movie, o.camera, s);
  return s;
}

// The patterns as the queue takes them. Window frame f of frame n is fitted with
// table[(n + f) mod P]; frame k of the movie is lit by patterns[k mod P], so
// table[j] = patterns[(j - window + 1) mod P]. The fit starts from a Gaussian fit of the window's
// summed frames, which matches the model when the relative intensities add up to 1 over a cycle:
// they are scaled so (the fitted intensity is then the emitter's photons over one cycle). A start
// several times too bright can leave the fit on a position limit.
std::vector<SILM_Modulation> QueuePatternTable(const PatternFile& file) {
  const int P = int(file.patterns.size());
  double cycle = 0;
  for (const SILM_Modulation& m : file.patterns) cycle += m.relint;
  std::vector<SILM_Modulation> table;
  for (int j = 0; j < P; ++j) {
    table.push_back(file.patterns[size_t(((j - file.Window() + 1) % P + P) % P)]);
    table.back().relint = float(table.back().relint / cycle);
  }
  return table;
}

QueuePtr CreateQueue(const Setup& s, const MovieInfo& info, const LocalizeOptions& o,
                     sCMOS_CalibrationTransform** camera) {
  ImageQueueConfig config(info.width, info.height, 20, s.Window(), o.streams);
  std::unique_ptr<ISpotDetectorFactory, void (*)(ISpotDetectorFactory*)> detector(
      SpotDetector_Configure(&s.detector), SpotDetector_DestroyFactory);
  ThrowOnLibraryError("detector");
  const SILM_ASW_Params silm{s.detector.roisize, int(s.silm.patterns.size()), s.sigma, s.maxIterations,
                             kSilmLevMarLambda, 0};
  ImageProcessingQueueBase* queue =
      s.isSilm ? SILM_CreateImageQueue(&silm, &config, detector.get(), o.maxSpots, s.silm.minFrameIntensity,
                                       QueuePatternTable(s.silm).data())
      : s.is3D ? Gauss3D_CreateImageQueue(&config, &s.calibration, s.detector.roisize, o.maxSpots,
                                        detector.get(), camera)
             : Gauss2D_CreateImageQueue(&config, s.sigma, s.detector.roisize, o.maxSpots,
                                        detector.get(), camera);
  if (!queue) ThrowOnLibraryError("queue");
  return QueuePtr(queue, IPQ_Destroy);
}

// The camera as per-pixel maps: the given maps, or the scalar camera at every pixel.
CameraMaps CameraMapsOf(const MovieInfo& info, const CameraOptions& c) {
  if (c.HasMaps()) return LoadCameraMaps(c, info.width, info.height);
  CameraMaps maps;
  const size_t n = size_t(info.width) * info.height;
  maps.offset.assign(n, c.offset);
  maps.gain.assign(n, c.gain);
  maps.variance.assign(n, c.readNoise * c.readNoise);
  return maps;
}

// Fit records of either path into the table: the fit status of each record, the fits dropped
// (all kept with --keep-all), the columns of the model.
class TableBuilder {
 public:
  TableBuilder(const Setup& setup, bool keepAll) : setup_(setup), keepAll_(keepAll) {}

  // count records, record i found in frame frames[i].
  template <typename Record>
  void Add(const Record* records, const int32_t* frames, int count) {
    std::vector<int32_t> status(size_t(std::max(count, 0)));
    ClearLastError();
    Localize_ClassifyResults(records, count, int(sizeof(Record)), setup_.detector.roisize, setup_.maxIterations,
                             status.data());
    ThrowOnLibraryError("fit status");
    for (int i = 0; i < count; ++i) {
      if (status[size_t(i)] != FitStatus_Converged && !keepAll_) {
        ++flagged;
        continue;
      }
      table.locs.push_back(Row(records[i], frames[i]));
    }
  }

  LocalizationTable table;
  long flagged = 0;
  long Kept() const { return long(table.locs.size()); }

 private:
  template <typename Record>
  Localization Row(const Record& r, int frame) const {
    Localization l;
    const int k = setup_.is3D ? 1 : 0;  // z sits between y and I in the 3D record
    l.frame = frame;
    l.x = r.estimate[0] + float(r.roiPosition[0]);
    l.y = r.estimate[1] + float(r.roiPosition[1]);
    l.z = setup_.is3D ? r.estimate[2] : 0;
    // The structured-illumination fit's background is summed over one cycle of patterns; the
    // table holds it per frame, as for the other models.
    const float bgFrames = setup_.isSilm ? float(setup_.silm.patterns.size()) : 1.0f;
    l.photons = r.estimate[2 + k];
    l.bg = r.estimate[3 + k] / bgFrames;
    l.crlbX = r.crlb[0], l.crlbY = r.crlb[1], l.crlbZ = setup_.is3D ? r.crlb[2] : 0;
    l.crlbPhotons = r.crlb[2 + k], l.crlbBg = r.crlb[3 + k] / bgFrames;
    l.sigmaX = l.sigmaY = setup_.sigma;
    if (setup_.is3D) Localize_Gauss3DWidths(&setup_.calibration, l.z, &l.sigmaX, &l.sigmaY);
    l.logLikelihood = r.logLikelihood, l.iterations = r.iterations, l.score = r.score;
    return l;
  }

  const Setup& setup_;
  bool keepAll_;
};

// Moves finished frames' records out of the queue into the table (and frees them in the queue).
class ResultCollector {
 public:
  // Frames before the first complete window have no entry: collection starts after them.
  ResultCollector(ImageProcessingQueueBase* queue, const Setup& setup, TableBuilder& table)
      : next_(setup.Window() - 1), queue_(queue), is3D_(setup.is3D), table_(table) {}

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

  long abandoned_ = 0;
  int next_;

 private:
  void Take(int frame, int count) {
    if (is3D_) Fetch<EstimationResult5>(frame, count);
    else Fetch<EstimationResult4>(frame, count);
    IPQ_DeleteResults(queue_, frame, frame);
  }

  template <typename Record>
  void Fetch(int frame, int count) {
    std::vector<Record> records(static_cast<size_t>(count));
    if (count > 0) IPQ_GetResults(queue_, frame, records.data(), int(count * sizeof(Record)));
    table_.Add(records.data(), std::vector<int32_t>(records.size(), frame).data(), count);
  }

  ImageProcessingQueueBase* queue_;
  bool is3D_;
  TableBuilder& table_;
};

void PushFrame(ImageProcessingQueueBase* queue, int frame, PixelType type, const void* pixels) {
  switch (type) {
    case PixelType::UInt8: IPQ_PushFrameU8(queue, frame, static_cast<const uint8_t*>(pixels)); break;
    case PixelType::UInt16: IPQ_PushFrameU16(queue, frame, static_cast<const uint16_t*>(pixels)); break;
    case PixelType::Float32: IPQ_PushFrameF32(queue, frame, static_cast<const float*>(pixels)); break;
  }
}

// How a run ended beyond its records: frames the queue abandoned, and its last error.
struct RunEnd {
  long abandoned = 0;
  std::string queueError;
};

// The queue's own camera stage corrects the frames when a camera is given.
bool UsesCamera(const Setup& setup, const CameraOptions& c) {
  return !setup.isSilm && (c.HasMaps() || c.offset != 0 || c.gain != 1 || c.readNoise != 0);
}

// The queue cannot be made or started without a device (a cuda build on a machine without a GPU),
// or when it refuses the settings: the message says which queue, why, and what runs without one.
[[noreturn]] void ThrowNoQueue(const Setup& setup, const CommandError& e) {
  if (setup.isSilm)
    throw CommandError(std::string("--silm: the structured-illumination queue could not be made (") + e.what() +
                       "); the structured-illumination fit has no CPU form and needs the device");
  throw CommandError(std::string("--cuda: the localization queue could not be made (") + e.what() +
                     "); without a GPU leave out --cuda: the CPU path is the default");
}

// Frames pushed one by one into the localization queue (--cuda, and always for --silm).
RunEnd RunOnQueue(MovieReader& movie, const Setup& setup, const LocalizeOptions& o, TableBuilder& table,
                  Progress& progress) {
  const MovieInfo& info = movie.Info();
  const bool camera = UsesCamera(setup, o.camera);
  // The structured-illumination queue has no camera stage: the tool corrects its frames.
  std::unique_ptr<CameraCorrection> correction;
  if (setup.isSilm) correction = std::make_unique<CameraCorrection>(o.camera, info);
  const CameraMaps maps = camera ? CameraMapsOf(info, o.camera) : CameraMaps{};
  sCMOS_CalibrationTransform* transform = nullptr;
  QueuePtr queue(nullptr, IPQ_Destroy);
  try {
    queue = CreateQueue(setup, info, o, camera ? &transform : nullptr);
    if (camera) {
      ClearLastError();
      sCMOS_SetCameraCalibration(transform, maps.offset.data(), maps.gain.data(), maps.variance.data());
      ThrowOnLibraryError("camera calibration");
    }
    ClearLastError();
    IPQ_Start(queue.get());
    ThrowOnLibraryError("queue");
  } catch (const CommandError& e) {
    ThrowNoQueue(setup, e);
  }
  ResultCollector results(queue.get(), setup, table);
  std::vector<uint8_t> pixels(info.FrameBytes());
  // Back-pressure on both the frames waiting and the frames held: the queue releases frames in
  // frame order, so finished frames wait behind a slower one and the waiting count alone does not
  // bound memory.
  int maxLength = 0;
  IPQ_GetQueueLength(queue.get(), &maxLength);
  const int maxInMemory = maxLength + o.streams + setup.Window();
  auto mustWait = [&] {
    return IPQ_GetQueueLength(queue.get(), nullptr) >= maxLength ||
           IPQ_GetFramesInMemory(queue.get()) >= maxInMemory;
  };
  for (int f = 0; f < info.frames; ++f) {
    movie.ReadFrame(f, pixels.data());
    while (mustWait()) {
      results.Collect(f);
      progress.Update(results.next_, table.Kept());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ClearLastError();
    if (correction) IPQ_PushFrameF32(queue.get(), f, correction->QueueFrame(pixels.data()));
    else PushFrame(queue.get(), f, info.type, pixels.data());
    ThrowOnLibraryError("frame " + std::to_string(f + 1));
    results.Collect(f);
    progress.Update(results.next_, table.Kept());
  }
  IPQ_Flush(queue.get());
  results.Drain(info.frames);
  RunEnd end{results.abandoned_, IPQ_GetLastError(queue.get())};
  IPQ_Stop(queue.get());
  return end;
}

// Frames of the movie's pixel type as the floats the host pipeline takes (values unchanged).
void ToFloats(PixelType type, const uint8_t* pixels, size_t count, float* out) {
  for (size_t i = 0; i < count; ++i) {
    switch (type) {
      case PixelType::UInt8: out[i] = float(pixels[i]); break;
      case PixelType::UInt16: out[i] = float(reinterpret_cast<const uint16_t*>(pixels)[i]); break;
      case PixelType::Float32: out[i] = reinterpret_cast<const float*>(pixels)[i]; break;
    }
  }
}

// Frames per call of the host pipeline: enough for every core to have frames, few enough that a
// chunk's pixels and records stay small (the records' room, chunk x --max-spots, within 64 MiB).
int HostChunkFrames(size_t recordBytes, int maxSpots) {
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  const size_t recordRoom = (size_t(64) << 20) / (recordBytes * size_t(maxSpots));
  return std::max(1, int(std::min<size_t>(size_t(std::clamp(2 * cores, 8, 64)), recordRoom)));
}

template <typename Record>
void LocalizeOnHost(MovieReader& movie, HostLocalizer* host, const LocalizeOptions& o, TableBuilder& table,
                    Progress& progress) {
  const MovieInfo& info = movie.Info();
  const int chunk = std::min(HostChunkFrames(sizeof(Record), o.maxSpots), std::max(info.frames, 1));
  const size_t framePixels = size_t(info.width) * size_t(info.height);
  std::vector<uint8_t> pixels(info.FrameBytes());
  std::vector<float> frames(framePixels * size_t(chunk));
  std::vector<Record> records(size_t(chunk) * size_t(o.maxSpots));
  std::vector<int32_t> frameNumbers(records.size());
  for (int first = 0; first < info.frames; first += chunk) {
    const int n = std::min(chunk, info.frames - first);
    for (int f = 0; f < n; ++f) {
      movie.ReadFrame(first + f, pixels.data());
      ToFloats(info.type, pixels.data(), framePixels, frames.data() + framePixels * size_t(f));
    }
    ClearLastError();
    const int count = HostLocalizer_LocalizeFrames(host, frames.data(), n, first, records.data(),
                                                   int64_t(records.size() * sizeof(Record)), frameNumbers.data());
    ThrowOnLibraryError("frames " + std::to_string(first + 1) + "-" + std::to_string(first + n));
    table.Add(records.data(), frameNumbers.data(), count);
    progress.Update(first + n, table.Kept());
  }
}

// Chunks of frames through the host pipeline (the default): at most one chunk is held.
RunEnd RunOnHost(MovieReader& movie, const Setup& setup, const LocalizeOptions& o, TableBuilder& table,
                 Progress& progress) {
  const MovieInfo& info = movie.Info();
  ClearLastError();
  std::unique_ptr<HostLocalizer, void (*)(HostLocalizer*)> host(
      setup.is3D ? HostLocalizer_Create3D(info.width, info.height, &setup.calibration, setup.detector.roisize,
                                          o.maxSpots, &setup.detector)
                 : HostLocalizer_Create2D(info.width, info.height, setup.sigma, setup.detector.roisize, o.maxSpots,
                                          &setup.detector),
      HostLocalizer_Destroy);
  if (!host) ThrowOnLibraryError("localizer");
  if (UsesCamera(setup, o.camera)) {
    const CameraMaps maps = CameraMapsOf(info, o.camera);
    ClearLastError();
    HostLocalizer_SetCameraCalibration(host.get(), maps.offset.data(), maps.gain.data(), maps.variance.data());
    ThrowOnLibraryError("camera calibration");
  }
  if (setup.is3D) LocalizeOnHost<EstimationResult5>(movie, host.get(), o, table, progress);
  else LocalizeOnHost<EstimationResult4>(movie, host.get(), o, table, progress);
  return {};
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
  TableBuilder results(setup, o.keepAll);
  Progress progress(info.frames, o.quiet);
  const RunEnd end = o.cuda || setup.isSilm ? RunOnQueue(*movie, setup, o, results, progress)
                                            : RunOnHost(*movie, setup, o, results, progress);
  progress.Finish(info.frames, results.Kept());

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
                    {"Model", setup.isSilm ? "structured-illumination 2D Gaussian"
                              : setup.is3D ? "astigmatic 3D Gaussian"
                                           : "2D Gaussian"}};
  if (setup.isSilm) {
    table.settings.push_back({"Illumination Patterns", o.silmFile});
    table.settings.push_back({"Frame Window", std::to_string(setup.Window())});
  }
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
  if (setup.isSilm)
    std::printf("  %zu illumination patterns, windows of %d frames (the first %d frames close none)\n",
                setup.silm.patterns.size(), setup.Window(), setup.Window() - 1);
  if (results.flagged)
    std::printf("  %ld fits dropped (not converged, at a limit or non-finite); --keep-all keeps them\n",
                results.flagged);
  if (!info.truncation.empty())
    std::printf("  %s: %s; localized the %d complete frames\n", o.movie.c_str(), info.truncation.c_str(), info.frames);
  if (end.abandoned)
    std::printf("  %ld frames were abandoned by the queue: %s\n", end.abandoned, end.queueError.c_str());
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
  cmd->add_option("--silm", o->silmFile,
                  "illumination patterns (YAML): the movie is fitted window by window under them, through the "
                  "structured-illumination queue with or without --cuda")
      ->check(CLI::ExistingFile);
  cmd->add_flag("--cuda", o->cuda,
                "localize through the device's localization queue (default: on the CPU; --silm always "
                "uses its queue)");
  cmd->add_option("--roisize", o->roisize, "ROI side, pixels (default from sigma)")->check(CLI::Range(3, 64));
  cmd->add_option("--threshold", o->threshold,
                  "detection threshold in photons of the box-filter difference (default: from the first "
                  "frame's noise)")->check(CLI::PositiveNumber);
  cmd->add_option("--streams", o->streams, "frames in flight in the queue (with --cuda or --silm)")->check(CLI::Range(1, 16))->capture_default_str();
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
