// The localizer's queue path: the Gaussian 2D or 3D or the spline localization queue (with its own camera stage)
// or the structured-illumination queue (frames corrected here, read noise as the Poisson background
// of the same variance, as the Gaussian queues' camera stage does). Frames are pushed one by one
// while the queue has room (the queue's length and the frames it holds stay within its budget);
// finished frames' records leave the queue in frame order as rows.
#include <chrono>
#include <thread>
#include <type_traits>

#include "core/DeviceVector.h"
#include "detect/camera/CameraCorrection.h"
#include "detect/SpotDetectorTask.h"
#include "localization/GaussImageQueues.h"
#include "localization/LocalizationEngine.h"
#include "silm/queue/SilmImageQueue.h"

namespace pinpoint {
namespace {

// Damping of the structured-illumination fit's steps.
constexpr float kSilmLevMarLambda = 0.1f;

// The patterns as the queue takes them. Window frame f of frame n is fitted with
// table[(n + f) mod P]; frame k of the movie is lit by patterns[k mod P], so
// table[j] = patterns[(j - window + 1) mod P]. The relative intensities are scaled to add up to 1
// over a cycle, so the fitted intensity is the emitter's photons over one cycle of patterns.
std::vector<SILM_Modulation> QueuePatternTable(const std::vector<SILM_Modulation>& patterns, int window) {
  const int P = int(patterns.size());
  double cycle = 0;
  for (const SILM_Modulation& m : patterns) cycle += m.relint;
  std::vector<SILM_Modulation> table;
  for (int j = 0; j < P; ++j) {
    table.push_back(patterns[size_t(((j - window + 1) % P + P) % P)]);
    table.back().relint = float(table.back().relint / cycle);
  }
  return table;
}

template <typename Record>
class QueueEngine final : public LocalizationEngine {
 public:
  // camera: the queue's own camera stage, or null when the frames are corrected here. keepAlive:
  // what the queue's tasks read until the queue is gone (the spline's device coefficients).
  QueueEngine(const EngineSetup& s, std::unique_ptr<ImageProcessingQueueBase> queue,
              sCMOS_CalibrationTransform* camera, std::shared_ptr<void> keepAlive = nullptr)
      : config_(s.config), rowModel_(s.rows), keepAlive_(std::move(keepAlive)), queue_(std::move(queue)), camera_(camera),
        next_(s.config.Window() - 1), window_(s.config.Window()) {
    budget_ = s.config.MaxQueueLength() + s.config.settings.numStreams + window_;
    if (config_.HasCamera()) CameraChanged();
    queue_->Start();
  }

  // A camera of one offset, gain and variance (the scalar camera, or maps of one value) is
  // corrected in the uniform form, which reads no maps.
  void CameraChanged() override {
    const size_t n = config_.FramePixels();
    uniform_ = UniformMaps(config_.offset.data(), config_.gain.data(), config_.variance.data(), n, &uniformCamera_);
    if (camera_) {
      if (uniform_)
        camera_->SetUniformCalibration(config_.offset[0], config_.gain[0], config_.variance[0]);
      else
        camera_->SetCalibration(config_.offset.data(), config_.gain.data(), config_.variance.data());
      return;
    }
    readNoisePhotons_.clear();
    if (!uniform_) {
      readNoisePhotons_.resize(n);
      for (size_t i = 0; i < n; ++i) readNoisePhotons_[i] = CameraNoise(config_.variance[i], config_.gain[i]);
    }
    corrected_.resize(n);
  }

  ~QueueEngine() override { queue_->Stop(); }

  // Frames go to the queue in their own pixel type (the queue converts them as it uploads),
  // or corrected here as floats.
  int Push(const void* frames, int pixelType, int n, bool wait) override {
    const size_t frameBytes = config_.FramePixels() * BytesPerPixel(pixelType);
    int taken = 0;
    for (; taken < n; ++taken) {
      while (Full()) {
        if (!wait) return taken;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      const void* frame = static_cast<const unsigned char*>(frames) + size_t(taken) * frameBytes;
      if (!corrected_.empty()) queue_->PushFrame(pushed_, Corrected(frame, pixelType), FramePixel_F32);
      else queue_->PushFrame(pushed_, frame, FramePixelType(pixelType));
      ++pushed_;
    }
    return taken;
  }

  void Flush() override {
    queue_->Flush();
    flushed_ = pushed_;
  }

  void Collect(std::vector<LocalizationRow>& rows) override {
    ResultContainerBase* results = queue_->GetResultContainer();
    std::vector<Record> records;
    for (; next_ < pushed_; ++next_) {
      const int count = results->GetResultCount(next_);
      if (count < 0) {
        if (next_ >= flushed_) return;  // not done yet; a flushed frame without an entry was abandoned
        ++abandoned_;
        continue;
      }
      records.resize(size_t(count));
      results->GetResults(next_, records.data(), records.size() * sizeof(Record));
      results->DeleteResults(next_, next_);
      for (const Record& r : records) rows.push_back(MakeRow(r, next_, QueueRecordStatus(r, rowModel_), rowModel_));
    }
  }

  int64_t FramesDone() const override { return next_; }
  int64_t SpotsDropped() const override { return 0; }
  int64_t FramesAbandoned() const override { return abandoned_; }
  std::string QueueError() const override { return queue_->GetLastError(); }

 private:
  bool Full() {
    return queue_->GetQueueLength(nullptr) >= config_.MaxQueueLength() || queue_->GetNumFrames() >= budget_;
  }

  const float* Corrected(const void* frame, int pixelType) {
    if (uniform_ && CorrectPixelsUniform(frame, pixelType, corrected_.size(), uniformCamera_, corrected_.data()))
      return corrected_.data();
    CopyAsFloats(frame, pixelType, corrected_.size(), corrected_.data());
    for (size_t i = 0; i < corrected_.size(); ++i)
      corrected_[i] = CorrectedPhotons(corrected_[i], config_.offset[i], config_.gain[i], readNoisePhotons_[i]);
    return corrected_.data();
  }

  const LocalizerConfig& config_;
  const RowModel rowModel_;
  std::shared_ptr<void> keepAlive_;  // destroyed after the queue
  std::unique_ptr<ImageProcessingQueueBase> queue_;
  sCMOS_CalibrationTransform* const camera_;  // owned by the queue
  int pushed_ = 0, next_, flushed_ = 0;
  const int window_;
  int budget_;
  int64_t abandoned_ = 0;
  std::vector<float> readNoisePhotons_, corrected_;  // corrected_ empty: the queue corrects
  bool uniform_ = false;  // the camera is uniformCamera_ at every pixel (readNoisePhotons_ empty)
  UniformCamera uniformCamera_;
};

ImageQueueConfig QueueConfig(const EngineSetup& s) {
  return ImageQueueConfig(s.config.Width(), s.config.Height(), s.config.MaxQueueLength(), s.config.Window(),
                          s.config.settings.numStreams);
}

template <typename Calibration>
std::unique_ptr<LocalizationEngine> GaussQueueEngine(const EngineSetup& s, const Calibration& calibration,
                                                     std::shared_ptr<void> keepAlive = nullptr) {
  SpotDetectorTask::Factory detector(s.resolved.detector);
  // The queue's camera stage exists from the start, so that maps set later have a stage to go to.
  sCMOS_CalibrationTransform* camera = nullptr;
  auto queue = CreateGaussImageQueue(QueueConfig(s), calibration, s.resolved.detector.roisize, s.maxSpotsPerFrame,
                                     &detector, &camera);
  using Record = RecordOf<Calibration>;
  return std::make_unique<QueueEngine<Record>>(s, std::move(queue), camera, std::move(keepAlive));
}

// The spline's fits on the queue's streams read its coefficients from device memory, uploaded once.
std::unique_ptr<LocalizationEngine> SplineQueueEngine(const EngineSetup& s) {
  SplineCalibration spline = s.config.Spline();
  auto coefficients = std::make_shared<DeviceVector<float>>(s.config.splineCoefficients);
  spline.coefficients = coefficients->ptr();
  return GaussQueueEngine(s, spline, coefficients);
}

}  // namespace

std::unique_ptr<LocalizationEngine> CreateQueueEngine(const EngineSetup& s) {
  if (s.config.Is3D()) return GaussQueueEngine(s, s.config.settings.calibration);
  if (s.config.IsSpline()) return SplineQueueEngine(s);
  if (s.config.settings.model == LocalizerModel_Gauss2DFreeSigma) return GaussQueueEngine(s, FreeWidth{s.resolved.sigma});
  if (!s.config.IsSilm()) return GaussQueueEngine(s, s.resolved.sigma);
  SpotDetectorTask::Factory detector(s.resolved.detector);
  const int window = s.config.Window();
  const SILM_ASW_Params params{s.resolved.detector.roisize, int(s.config.patterns.size()), s.resolved.sigma,
                               s.rows.maxIterations, kSilmLevMarLambda, 0};
  const std::vector<SILM_Modulation> table = QueuePatternTable(s.config.patterns, window);
  auto queue = CreateSilmImageQueue(params, QueueConfig(s), &detector, s.maxSpotsPerFrame,
                                    s.config.settings.minFrameIntensity, table.data());
  return std::make_unique<QueueEngine<EstimationResult4>>(s, std::move(queue), nullptr);
}

}  // namespace pinpoint
