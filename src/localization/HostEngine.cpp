// The localizer's CPU path: frames gathered into chunks, each chunk localized by the host pipeline
// (every frame of a chunk on its own core) as soon as it is full. Two chunks are localized at once:
// while the last frames of one finish, the next one's frames keep the other cores busy. Rows come
// out in frame order; a flush waits for every chunk.
#include <algorithm>
#include <deque>
#include <future>
#include <thread>
#include <type_traits>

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

  void Flush() override {
    LocalizeChunk();
    while (!inFlight_.empty()) TakeOldestChunk();
  }

  void CameraChanged() override {
    localizer_->SetCameraCalibration(config_.offset.data(), config_.gain.data(), config_.variance.data());
  }

  void Collect(std::vector<LocalizationRow>& rows) override {
    while (!inFlight_.empty() && inFlight_.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready)
      TakeOldestChunk();
    rows.insert(rows.end(), rows_.begin(), rows_.end());
    rows_.clear();
  }

  int64_t FramesDone() const override { return framesDone_; }
  int64_t SpotsDropped() const override { return spotsDropped_; }

 private:
  // The C layout of the pipeline's records (the same bytes).
  using Record = RecordOf<Calibration>;

  // What a localized chunk gives.
  struct ChunkRows {
    std::vector<LocalizationRow> rows;
    int64_t frames = 0, spotsDropped = 0;
  };

  // Starts localizing the gathered chunk, once fewer than kChunksInFlight are being localized.
  void LocalizeChunk() {
    const int n = chunkCount_;
    if (n == 0) return;
    while (int(inFlight_.size()) >= kChunksInFlight) TakeOldestChunk();
    const int first = int(framesStarted_);
    framesStarted_ += n;
    inFlight_.push_back(std::async(std::launch::async, [this, pixels = std::move(chunk_), type = chunkType_, n, first] {
      const HostLocalizer::Records found = localizer_->Localize(pixels.data(), type, n, first);
      const auto* records = reinterpret_cast<const Record*>(found.bytes.data());
      ChunkRows out;
      out.rows.reserve(found.frameNumbers.size());
      for (size_t i = 0; i < found.frameNumbers.size(); ++i)
        out.rows.push_back(MakeRow(records[i], found.frameNumbers[i], found.statuses[i], rowModel_));
      out.frames = n, out.spotsDropped = found.spotsDropped;
      return out;
    }));
    chunk_ = {};
    chunk_.reserve(pixels_ * sizeof(float) * size_t(chunkFrames_));
    chunkCount_ = 0;
  }

  // Waits for the oldest chunk in flight and takes its rows (a failure of its localization is
  // raised here, on the pushing thread).
  void TakeOldestChunk() {
    std::future<ChunkRows> oldest = std::move(inFlight_.front());
    inFlight_.pop_front();
    ChunkRows done = oldest.get();
    rows_.insert(rows_.end(), done.rows.begin(), done.rows.end());
    spotsDropped_ += done.spotsDropped;
    framesDone_ += done.frames;
  }

  static constexpr int kChunksInFlight = 2;

  const LocalizerConfig& config_;
  const RowModel rowModel_;
  const size_t pixels_;
  const int chunkFrames_;
  std::unique_ptr<HostLocalizer> localizer_;
  std::vector<unsigned char> chunk_;  // chunkCount_ frames of chunkType_
  int chunkCount_ = 0, chunkType_ = FramePixel_F32;
  std::vector<LocalizationRow> rows_;
  int64_t framesStarted_ = 0, framesDone_ = 0, spotsDropped_ = 0;
  // Declared last: destroyed first, so chunks still being localized finish before what they use.
  std::deque<std::future<ChunkRows>> inFlight_;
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
