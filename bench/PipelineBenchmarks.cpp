// Localization of simulated 512 x 512 movies with 50 emitters on per frame (sigma 1.3, roisize 7,
// 1500 photons on 10 per pixel): the whole 2D queue (upload, detection, ROI extraction, fits) at 1
// to 8 streams, and, on the same frames, detection alone (the queue's detector, SpotDetector, on a
// stream of the device, which a host build emulates) and fitting alone (Gauss2D_ComputeMLE on the
// ROIs the detector cut, host path, 100 iterations, damping 0.1). The pipeline's rate is held
// against 1 / (1 / detection rate + 1 / fitting rate), what the two stages allow together on the
// same cores. HostPipeline: the same frames through the host form of the pipeline
// (HostLocalizer_LocalizeFrames), frames in parallel on all cores, 1 to 48 frames per call.
// Localizer: the same frames through the library's movie localizer (Localizer_*), the way the tool
// and Python drive it: uint16 frames pushed one by one with waiting, rows taken as they come, on
// the CPU path (device 0) or through the queue (device 1, 3 streams), with frames as they are
// (camera 0) or corrected for a scalar camera (camera 1: read noise 2, which adds 4 photons to every
// pixel: the same spots, one more pass over each frame).
//
// Counters: frames/s and locs/s (wall clock); the queue cases also report the average device time
// per frame of each task (detect_ms, extract_ms, fit_ms). Run under `taskset -c 0` for one core.
// The detector is a C++ class behind the C interface, so this program links the subsystems.
#include "QueueDriver.h"
#include "detect/SpotDetector.h"
#include "queue/ImageProcessingQueueBase.h"

#include <pinpoint/pinpoint.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

constexpr int kSize = 512;
constexpr int kRoisize = 7;
constexpr float kSigma = 1.3f;  // the width of the movie's emitters
constexpr int kDistinctFrames = 24;
constexpr int kFramesPerIteration = 48;
constexpr int kMaxSpots = 256;
const SpotDetectorConfig kDetector{3, 9, 5, kRoisize, 20, 1e30f};

// The frames, simulated once, through a camera that counts photons.
const bench::Movie16& Movie() {
  static const bench::Movie16 movie =
      bench::SimulateMovie(bench::BlinkingMovieConfig(kSize, {0, 1, 0, 1}), kDistinctFrames);
  return movie;
}

struct DetectedFrame {
  std::vector<float> rois;
  int count = 0;
};

// Detects the spots of a frame on the host; its ROIs feed the fitting-only case.
DetectedFrame Detect(const std::vector<float>& frame) {
  DetectedFrame d;
  d.rois.resize(size_t(kMaxSpots) * kRoisize * kRoisize);
  std::vector<float> scores(kMaxSpots);
  std::vector<int32_t> corners(2 * kMaxSpots);
  d.count = SpotDetector_ProcessFrame(frame.data(), kSize, kSize, kMaxSpots, scores.data(),
                                      corners.data(), d.rois.data(), &kDetector);
  return d;
}

std::vector<std::vector<float>> FloatMovie() {
  std::vector<std::vector<float>> frames;
  for (const auto& f : Movie()) frames.emplace_back(f.begin(), f.end());
  return frames;
}

void Pipeline(benchmark::State& state) {
  ImageProcessingQueueBase* queue =
      bench::CreateGauss2DQueue(kSize, int(state.range(0)), kSigma, kRoisize, kMaxSpots, kDetector);
  if (bench::DriveQueue(state, queue, Movie(), kFramesPerIteration)) {
    const char* names[] = {"detect_ms", "extract_ms", "fit_ms"};
    for (int t = 0; t < 3; ++t) state.counters[names[t]] = queue->GetAverageTaskRunTime(t);
  }
  IPQ_Destroy(queue);
}

void DetectionOnly(benchmark::State& state) {
  const auto frames = FloatMovie();
  std::vector<pinpoint::DeviceImage<float>> images;
  for (const auto& f : frames) {
    images.emplace_back(kSize, kSize);
    images.back().CopyFromHost(f.data());
  }
  pinpoint::SpotDetector detector(kSize, kSize);
  pinpoint::device::Stream stream = nullptr;
  pinpoint::device::StreamCreate(&stream);
  int frame = 0;
  long long spots = 0;
  for (auto _ : state)
    for (int n = 0; n < kFramesPerIteration; ++n, ++frame) {
      detector.Detect(images[size_t(frame % kDistinctFrames)], stream, kDetector);
      pinpoint::device::StreamSynchronize(stream);
      spots += detector.Count();
    }
  pinpoint::device::StreamDestroy(stream);
  bench::SetRates(state, double(frame), double(spots));
}

void FittingOnly(benchmark::State& state) {
  std::vector<DetectedFrame> detected;
  for (const auto& f : FloatMovie()) detected.push_back(Detect(f));
  std::vector<EstimationResult4> results(kMaxSpots);
  int frame = 0;
  long long fits = 0;
  for (auto _ : state)
    for (int n = 0; n < kFramesPerIteration; ++n, ++frame) {
      const DetectedFrame& d = detected[size_t(frame % kDistinctFrames)];
      Gauss2D_ComputeMLE(d.rois.data(), results.data(), d.count, nullptr, kSigma, kRoisize, 100,
                         0.1f, false, nullptr, 0);
      fits += d.count;
    }
  bench::SetRates(state, double(frame), double(fits));
}

// The same frames through the host pipeline (HostLocalizer), all cores, framesPerCall frames per
// call: the chunk a caller such as the Python package hands over at once.
void HostPipeline(benchmark::State& state) {
  const int framesPerCall = int(state.range(0));
  const auto frames = FloatMovie();
  const size_t pixels = size_t(kSize) * kSize;
  std::vector<float> chunk(size_t(framesPerCall) * pixels);
  for (int f = 0; f < framesPerCall; ++f) {
    const std::vector<float>& frame = frames[size_t(f % kDistinctFrames)];
    std::copy(frame.begin(), frame.end(), chunk.begin() + long(size_t(f) * pixels));
  }
  HostLocalizer* localizer =
      HostLocalizer_Create2D(kSize, kSize, kSigma, kRoisize, kMaxSpots, &kDetector);
  std::vector<EstimationResult4> records(size_t(framesPerCall) * kMaxSpots);
  std::vector<int32_t> numbers(records.size());
  long long frame = 0, localizations = 0;
  for (auto _ : state) {
    const int n = HostLocalizer_LocalizeFrames(localizer, chunk.data(), framesPerCall, 0,
                                               records.data(),
                                               int64_t(records.size() * sizeof(EstimationResult4)),
                                               numbers.data());
    if (n < 0) {
      state.SkipWithError(GetLastErrorMessage());
      break;
    }
    frame += framesPerCall;
    localizations += n;
  }
  bench::SetRates(state, double(frame), double(localizations));
  HostLocalizer_Destroy(localizer);
}

void Localize(benchmark::State& state) {
  LocalizerSettings settings;
  Localizer_DefaultSettings(&settings, kSize, kSize);
  settings.sigma = kSigma;
  settings.detector = &kDetector;
  settings.threshold = kDetector.minIntensity;
  settings.maxSpotsPerFrame = kMaxSpots;
  settings.device = int(state.range(0));
  if (state.range(1)) settings.readNoise = 2;
  Localizer* localizer = Localizer_Create(&settings);
  if (!localizer) {
    state.SkipWithError(GetLastErrorMessage());
    return;
  }
  std::vector<LocalizationRow> rows(1 << 14);
  long long frame = 0, localizations = 0;
  auto take = [&] {
    for (int n; (n = Localizer_TakeRows(localizer, rows.data(), int(rows.size()))) > 0;) localizations += n;
  };
  for (auto _ : state) {
    for (int f = 0; f < kFramesPerIteration; ++f, ++frame) {
      if (Localizer_PushFrames(localizer, Movie()[size_t(frame % kDistinctFrames)].data(), FramePixel_U16, 1, 1) != 1) {
        state.SkipWithError(GetLastErrorMessage());
        break;
      }
      take();
    }
  }
  Localizer_Flush(localizer);
  take();
  bench::SetRates(state, double(frame), double(localizations));
  Localizer_Destroy(localizer);
}

BENCHMARK(Pipeline)->ArgName("streams")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(DetectionOnly)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(FittingOnly)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(HostPipeline)->ArgName("frames_per_call")->Arg(1)->Arg(16)->Arg(48)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Localize)->ArgNames({"device", "camera"})->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
