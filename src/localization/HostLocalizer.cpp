#include "localization/HostLocalizer.h"

#include "core/HostDispatch.h"
#include "core/StringUtil.h"
#include "detect/CameraCorrection.h"
#include "detect/HostImage.h"
#include "detect/HostRowLoops.h"
#include "detect/RoiExtraction.h"
#include "detect/SpotDetector.h"
#include "localization/LocalizationArguments.h"
#include "localization/LocalizationFit.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace pinpoint {
namespace {

struct CameraMaps {
  HostImage<float> offset, gain, noise;
};

// What one frame needs while it is localized; a pipeline keeps a few and reuses them.
struct FrameWorkspace {
  FrameWorkspace(int width, int height, int maxSpotsPerFrame, int roisize)
      : frame(width, height),
        detector(width, height),
        positions(size_t(maxSpotsPerFrame)),
        rois(size_t(maxSpotsPerFrame) * size_t(roisize) * size_t(roisize)) {}

  HostImage<float> frame;
  HostSpotDetector detector;
  std::vector<int2> positions;
  std::vector<float> rois;
};

// Workspaces for the frames in flight: a frame takes one (or makes one when none is free) and
// gives it back when it is done, so their number stays at the most frames run at once.
class WorkspacePool {
 public:
  WorkspacePool(int width, int height, int maxSpotsPerFrame, int roisize)
      : width_(width), height_(height), maxSpots_(maxSpotsPerFrame), roisize_(roisize) {}

  std::unique_ptr<FrameWorkspace> Take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<FrameWorkspace> w = std::move(free_.back());
        free_.pop_back();
        return w;
      }
    }
    return std::make_unique<FrameWorkspace>(width_, height_, maxSpots_, roisize_);
  }

  void Give(std::unique_ptr<FrameWorkspace> w) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(w));
  }

 private:
  const int width_, height_, maxSpots_, roisize_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<FrameWorkspace>> free_;
};

template <typename Calibration>
class HostLocalizationPipeline final : public HostLocalizer {
 public:
  using Result = LocalizationResultOf<Calibration>;

  HostLocalizationPipeline(int width, int height, const Calibration& calibration, int roisize,
                           int maxSpotsPerFrame, const SpotDetectorConfig& detector)
      : width_(width),
        height_(height),
        roisize_(roisize),
        maxSpots_(maxSpotsPerFrame),
        calibration_(calibration),
        detector_(detector),
        workspaces_(width, height, maxSpotsPerFrame, roisize) {}

  int Width() const override { return width_; }
  int Height() const override { return height_; }
  int MaxSpotsPerFrame() const override { return maxSpots_; }
  int RecordBytes() const override { return int(sizeof(Result)); }

  void SetCameraCalibration(const float* offset, const float* gain,
                            const float* variance) override {
    if (!offset || !gain || !variance)
      throw std::invalid_argument("camera calibration: offset, gain and variance are required");
    auto maps = std::make_shared<CameraMaps>();
    const size_t n = size_t(width_) * size_t(height_);
    for (HostImage<float>* map : {&maps->offset, &maps->gain, &maps->noise})
      *map = HostImage<float>(width_, height_);
    std::memcpy(maps->offset.pixels.data(), offset, n * sizeof(float));
    std::memcpy(maps->gain.pixels.data(), gain, n * sizeof(float));
    for (size_t i = 0; i < n; ++i) maps->noise.pixels[i] = CameraNoise(variance[i], gain[i]);
    std::lock_guard<std::mutex> lock(mapsMutex_);
    maps_ = std::move(maps);
  }

  int Localize(const float* frames, int numFrames, int firstFrame, void* records,
               int64_t bufferBytes, int32_t* frameNumbers) override {
    CheckLocalizeArguments(frames, numFrames, firstFrame, records, bufferBytes, frameNumbers);
    std::shared_ptr<const CameraMaps> maps;
    {
      std::lock_guard<std::mutex> lock(mapsMutex_);
      maps = maps_;
    }
    const size_t pixels = size_t(width_) * size_t(height_);
    std::vector<std::vector<Result>> perFrame(static_cast<size_t>(numFrames));
    detail::HostParallelFor(numFrames, [&](int f) {
      perFrame[size_t(f)] = LocalizeFrame(frames + size_t(f) * pixels, maps.get());
    });
    auto* out = static_cast<Result*>(records);
    int count = 0;
    for (int f = 0; f < numFrames; ++f)
      for (const Result& r : perFrame[size_t(f)]) {
        out[count] = r;
        frameNumbers[count] = firstFrame + f;
        ++count;
      }
    return count;
  }

 private:
  void CheckLocalizeArguments(const float* frames, int numFrames, int firstFrame,
                              const void* records, int64_t bufferBytes,
                              const int32_t* frameNumbers) const {
    if (numFrames < 0)
      throw std::invalid_argument(SPrintf("numFrames must not be negative, got %d", numFrames));
    if (firstFrame < 0 || firstFrame > INT_MAX - numFrames)
      throw std::invalid_argument(
          SPrintf("firstFrame must be at least 0 and number all %d frames within int, got %d",
                  numFrames, firstFrame));
    if (numFrames == 0) return;
    if (!frames) throw std::invalid_argument("frames is null");
    if (!records) throw std::invalid_argument("records is null");
    if (!frameNumbers) throw std::invalid_argument("frameNumbers is null");
    // numFrames x maxSpotsPerFrame records, compared without forming the product.
    if (bufferBytes < 0 || bufferBytes / int64_t(sizeof(Result)) / maxSpots_ < numFrames)
      throw std::invalid_argument(SPrintf(
          "records: %lld bytes do not hold %d frames x %d spots of %d bytes", (long long)bufferBytes,
          numFrames, maxSpots_, int(sizeof(Result))));
  }

  std::vector<Result> LocalizeFrame(const float* pixels, const CameraMaps* maps) {
    std::unique_ptr<FrameWorkspace> w = workspaces_.Take();
    std::memcpy(w->frame.pixels.data(), pixels, w->frame.pixels.size() * sizeof(float));
    if (maps)
      image_ops::OnHost{}.Pixels(width_, height_,
                                 CorrectPixel{w->frame.View(), maps->offset.View(),
                                              maps->gain.View(), maps->noise.View()});
    w->detector.Detect(w->frame, detector_);
    const int count = std::min(w->detector.Count(), maxSpots_);
    const RoiCorner corner{w->detector.Indices().data(), w->positions.data(), width_, roisize_ / 2};
    const CopyRoiPixel copy{w->frame.View(), w->positions.data(), w->rois.data(), roisize_, 1, 0};
    for (int s = 0; s < count; ++s) {
      corner(s);
      for (int y = 0; y < roisize_; ++y)
        for (int x = 0; x < roisize_; ++x) copy(x, y, s);
    }
    std::vector<Result> results(static_cast<size_t>(count));
    const FitSpot<Calibration> fit{calibration_,        roisize_,
                                   w->rois.data(),      w->positions.data(),
                                   w->detector.Intensities().data(), results.data()};
    detail::HostParallelFor(count, fit);
    workspaces_.Give(std::move(w));
    return results;
  }

  const int width_, height_, roisize_, maxSpots_;
  const Calibration calibration_;
  const SpotDetectorConfig detector_;
  WorkspacePool workspaces_;
  std::mutex mapsMutex_;  // guards maps_
  std::shared_ptr<const CameraMaps> maps_;
};

template <typename Calibration>
std::unique_ptr<HostLocalizer> Create(int width, int height, const Calibration& calibration,
                                      int roisize, int maxSpotsPerFrame,
                                      const SpotDetectorConfig& detector) {
  if (width < 1 || height < 1)
    throw std::invalid_argument(
        SPrintf("frame size must be at least 1 x 1, got %d x %d", width, height));
  CheckLocalizationWidths(calibration);
  CheckMaxSpotsPerFrame(maxSpotsPerFrame);
  CheckRoisize(roisize, width, height);
  ValidateSpotDetectorConfig(detector);
  return std::make_unique<HostLocalizationPipeline<Calibration>>(width, height, calibration,
                                                                 roisize, maxSpotsPerFrame,
                                                                 detector);
}

}  // namespace

std::unique_ptr<HostLocalizer> CreateHostLocalizer(int width, int height, float sigma, int roisize,
                                                   int maxSpotsPerFrame,
                                                   const SpotDetectorConfig& detector) {
  return Create(width, height, sigma, roisize, maxSpotsPerFrame, detector);
}

std::unique_ptr<HostLocalizer> CreateHostLocalizer(int width, int height,
                                                   const Gauss3D_Calibration& calibration,
                                                   int roisize, int maxSpotsPerFrame,
                                                   const SpotDetectorConfig& detector) {
  return Create(width, height, calibration, roisize, maxSpotsPerFrame, detector);
}

}  // namespace pinpoint
