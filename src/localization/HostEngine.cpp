// The localizer's CPU path: frames gathered into chunks, each chunk localized by the host pipeline
// (every frame of a chunk on its own core) as soon as it is full, so a push returns with its
// frames localized and the rows of a chunk come out in frame order.
#include <algorithm>
#include <thread>
#include <type_traits>

#include "detect/camera/CameraCorrection.h"
#include "localization/HostLocalizer.h"
#include "localization/LocalizationEngine.h"

namespace pinpoint {
namespace {

// A chunk holds enough frames for every core to have some, within a fixed budget of pixel bytes:
// frames of any size take bounded memory (one 4096 x 4096 frame is 64 MiB of floats).
constexpr size_t kChunkBytes = size_t(256) << 20;

int ChunkFrames(size_t framePixels) {
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  const size_t byBytes = kChunkBytes / (framePixels * sizeof(float));
  return int(std::max<size_t>(1, std::min<size_t>(size_t(std::clamp(2 * cores, 8, 64)), byBytes)));
}

template <typename Calibration>
class HostEngine final : public LocalizationEngine {
 public:
  HostEngine(const EngineSetup& s, const Calibration& calibration)
      : config_(s.config),
        rowModel_(s.rows),
        pixels_(s.config.FramePixels()),
        chunkFrames_(ChunkFrames(pixels_)),
        localizer_(CreateHostLocalizer(s.config.Width(), s.config.Height(), calibration,
                                       s.resolved.detector.roisize, s.maxSpotsPerFrame,
                                       s.resolved.detector)) {
    if (s.config.HasCamera()) CameraChanged();
    chunk_.reserve(pixels_ * sizeof(float) * size_t(chunkFrames_));
  }

  // Frames wait in the chunk as they came (the pipeline converts each to floats on its own core).
  int Push(const void* frames, int pixelType, int n, bool) override {
    const size_t frameBytes = pixels_ * BytesPerPixel(pixelType);
    for (int taken = 0; taken < n;) {
      if (pixelType != chunkType_) LocalizeChunk();
      chunkType_ = pixelType;
      const int k = std::min(chunkFrames_ - chunkCount_, n - taken);
      const auto* first = static_cast<const unsigned char*>(frames) + size_t(taken) * frameBytes;
      chunk_.insert(chunk_.end(), first, first + size_t(k) * frameBytes);
      chunkCount_ += k;
      taken += k;
      if (chunkCount_ == chunkFrames_) LocalizeChunk();
    }
    return n;
  }

  void Flush() override { LocalizeChunk(); }

  // A camera of one offset, gain and variance (the scalar camera, or maps of one value) is
  // corrected in the uniform form, which reads no maps.
  void CameraChanged() override {
    UniformCamera uniform;
    if (UniformMaps(config_.offset.data(), config_.gain.data(), config_.variance.data(), pixels_, &uniform))
      localizer_->SetUniformCameraCalibration(config_.offset[0], config_.gain[0], config_.variance[0]);
    else
      localizer_->SetCameraCalibration(config_.offset.data(), config_.gain.data(), config_.variance.data());
  }

  void Collect(std::vector<LocalizationRow>& rows) override {
    rows.insert(rows.end(), rows_.begin(), rows_.end());
    rows_.clear();
  }

  int64_t FramesDone() const override { return framesDone_; }
  int64_t SpotsDropped() const override { return spotsDropped_; }

 private:
  // The C layout of the pipeline's records (the same bytes).
  using Record = RecordOf<Calibration>;

  void LocalizeChunk() {
    const int n = chunkCount_;
    if (n == 0) return;
    const HostLocalizer::Records found = localizer_->Localize(chunk_.data(), chunkType_, n, int(framesDone_));
    const auto* records = reinterpret_cast<const Record*>(found.bytes.data());
    for (size_t i = 0; i < found.frameNumbers.size(); ++i)
      rows_.push_back(MakeRow(records[i], found.frameNumbers[i], found.statuses[i], rowModel_));
    spotsDropped_ += found.spotsDropped;
    framesDone_ += n;
    chunk_.clear();
    chunkCount_ = 0;
  }

  const LocalizerConfig& config_;
  const RowModel rowModel_;
  const size_t pixels_;
  const int chunkFrames_;
  std::unique_ptr<HostLocalizer> localizer_;
  std::vector<unsigned char> chunk_;  // chunkCount_ frames of chunkType_
  int chunkCount_ = 0, chunkType_ = FramePixel_F32;
  std::vector<LocalizationRow> rows_;
  int64_t framesDone_ = 0, spotsDropped_ = 0;
};

}  // namespace

std::unique_ptr<LocalizationEngine> CreateHostEngine(const EngineSetup& s) {
  if (s.config.Is3D()) return std::make_unique<HostEngine<Gauss3D_Calibration>>(s, s.config.settings.calibration);
  // The fits read the config's host copy of the coefficients, which lives as long as the localizer.
  if (s.config.IsSpline()) return std::make_unique<HostEngine<SplineCalibration>>(s, s.config.Spline());
  if (s.config.settings.model == LocalizerModel_Gauss2DFreeSigma)
    return std::make_unique<HostEngine<FreeWidth>>(s, FreeWidth{s.resolved.sigma});
  return std::make_unique<HostEngine<float>>(s, s.resolved.sigma);
}

}  // namespace pinpoint
