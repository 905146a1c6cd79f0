// The queue path of `pinpoint localize`: the Gaussian 2D or 3D localization queue (--cuda) or the
// structured-illumination queue (--silm) is made from the run's settings, the movie's frames are
// pushed one by one with back-pressure, and finished frames' records are collected into the table
// as the queue releases them.
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "commands/CameraCorrection.h"
#include "commands/Commands.h"
#include "commands/LocalizePaths.h"

namespace pinpoint::cli::localize {
namespace {

// Damping of the structured-illumination fit's steps.
constexpr float kSilmLevMarLambda = 0.1f;

using QueuePtr = std::unique_ptr<ImageProcessingQueueBase, void (*)(ImageProcessingQueueBase*)>;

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

// The queue cannot be made or started without a device (a cuda build on a machine without a GPU),
// or when it refuses the settings: the message says which queue, why, and what runs without one.
[[noreturn]] void ThrowNoQueue(const Setup& setup, const CommandError& e) {
  if (setup.isSilm)
    throw CommandError(std::string("--silm: the structured-illumination queue could not be made (") + e.what() +
                       "); the structured-illumination fit has no CPU form and needs the device");
  throw CommandError(std::string("--cuda: the localization queue could not be made (") + e.what() +
                     "); without a GPU leave out --cuda: the CPU path is the default");
}

}  // namespace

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

}  // namespace pinpoint::cli::localize
