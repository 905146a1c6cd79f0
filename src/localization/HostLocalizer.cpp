/*
 * Localizes spots on the CPU in two parallel stages: each frame is corrected, searched and cut
 * into ROIs, then the ROIs of all frames are fitted in a single loop. The per-frame results are
 * joined in frame order between the stages, so record order does not depend on which thread
 * finished first. Concurrent calls share just the workspace pool and the current camera
 * calibration, each behind its own mutex; the other members are const. The factory functions at
 * the end check the arguments before a pipeline is built, and the pipeline relies on those checks.
 */
#include "localization/HostLocalizer.h"

#include "core/HostDispatch.h"
#include "core/HostTarget.h"
#include "core/StringUtil.h"
#include "detect/camera/CameraCorrection.h"
#include "detect/camera/CameraMapChecks.h"
#include "detect/HostImage.h"
#include "detect/HostRowLoops.h"
#include "detect/roi/RoiExtraction.h"
#include "detect/SpotDetector.h"
#include "localization/LocalizationArguments.h"
#include "localization/LocalizationEngine.h"
#include "localization/LocalizationFit.h"
#include "localization/host_kernels/LocalizationFits.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace pinpoint {
namespace {

// Per-pixel maps, or (uniform) one camera for every pixel and no maps.
struct CameraMaps {
  bool uniform = false;
  UniformCamera camera;
  // The noise map holds the CameraNoise value of each pixel's variance and gain, worked out once
  // when the calibration is set, not the variance itself. The three maps stay unallocated for a
  // uniform camera.
  HostImage<float> offset, gain, noise;
};

// What the detection of one frame needs; a pipeline keeps a few and reuses them.
struct FrameWorkspace {
  FrameWorkspace(int width, int height) : frame(width, height), detector(width, height) {}

  HostImage<float> frame;
  HostSpotDetector detector;
};

// The spots of a call's frames, one after another, cut out and ready to fit.
struct CutSpots {
  // Entry s of positions and scores belongs to the same spot, whose ROI is the s-th block of
  // roisize x roisize floats in rois: with roisize 7, spot 3 starts at float 147.
  std::vector<int2> positions;
  std::vector<float> rois, scores;
  // Filled when the frames are joined; it stays empty in the cut of a single frame.
  std::vector<int> frameOf;  // index of the spot's frame in the call
  int64_t dropped = 0;       // spots beyond maxSpotsPerFrame
};

// Workspaces for the frames in flight: a frame takes one (or makes one when none is free) and
// gives it back when it is done, so their number stays at the most frames run at once.
class WorkspacePool {
 public:
  WorkspacePool(int width, int height) : width_(width), height_(height) {}

  // The lock covers the free list alone and is released before a new workspace is allocated, so a
  // slow allocation does not hold up other frames. A reused workspace still holds its last frame,
  // so the taker must overwrite all of its pixels.
  std::unique_ptr<FrameWorkspace> Take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<FrameWorkspace> w = std::move(free_.back());
        free_.pop_back();
        return w;
      }
    }
    return std::make_unique<FrameWorkspace>(width_, height_);
  }

  // A frame that throws never gets here: its unique_ptr frees the workspace, and a later Take
  // makes another if the list is empty.
  void Give(std::unique_ptr<FrameWorkspace> w) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(w));
  }

 private:
  const int width_, height_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<FrameWorkspace>> free_;
};

template <typename Calibration>
class HostLocalizationPipeline final : public HostLocalizer {
 public:
  using Result = LocalizationResultOf<Calibration>;

  // The calibration and detector settings are copied, but copying a SplineCalibration copies only
  // the pointer to its coefficients, which must outlive the pipeline. Nothing is checked here;
  // Create has done it.
  HostLocalizationPipeline(int width, int height, const Calibration& calibration, int roisize,
                           int maxSpotsPerFrame, const SpotDetectorConfig& detector)
      : width_(width),
        height_(height),
        roisize_(roisize),
        maxSpots_(maxSpotsPerFrame),
        calibration_(calibration),
        detector_(detector),
        workspaces_(width, height) {}

  int Width() const override { return width_; }
  int Height() const override { return height_; }
  int MaxSpotsPerFrame() const override { return maxSpots_; }
  int RecordBytes() const override { return int(sizeof(Result)); }

  void SetCameraCalibration(const float* offset, const float* gain,
                            const float* variance) override {
    if (!offset || !gain || !variance)
      throw std::invalid_argument("camera calibration: offset, gain and variance are required");
    // The new maps are filled before the lock is taken, and the lock then covers just the pointer
    // swap. A Localize call already running keeps the old maps alive through its own shared_ptr,
    // so it never sees half-written maps.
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

  void SetUniformCameraCalibration(float offset, float gain, float variance) override {
    // Checked before anything is built, so a throw leaves the current calibration in place.
    CheckUniformCamera(offset, gain, variance);
    auto maps = std::make_shared<CameraMaps>();
    maps->uniform = true;
    maps->camera = UniformCamera{offset, gain, CameraNoise(variance, gain)};
    std::lock_guard<std::mutex> lock(mapsMutex_);
    maps_ = std::move(maps);
  }

  int Localize(const float* frames, int numFrames, int firstFrame, void* records,
               int64_t bufferBytes, int32_t* frameNumbers) override {
    // The frame count is checked first because the room check compares against it. The records
    // then go to vectors and are copied out only when every frame and fit has succeeded, which is
    // what keeps the caller's buffers untouched if a frame's work throws.
    CheckFrames(frames, numFrames, firstFrame);
    CheckRecordRoom(records, bufferBytes, frameNumbers, numFrames);
    const Records found = Localize(frames, FramePixel_F32, numFrames, firstFrame);
    std::copy(found.bytes.begin(), found.bytes.end(), static_cast<unsigned char*>(records));
    std::copy(found.frameNumbers.begin(), found.frameNumbers.end(), frameNumbers);
    return int(found.frameNumbers.size());
  }

  Records Localize(const void* frames, int pixelType, int numFrames, int firstFrame) override {
    CheckFrames(frames, numFrames, firstFrame);
    const size_t frameBytes = size_t(width_) * size_t(height_) * BytesPerPixel(pixelType);
    // Holding a reference for the whole call gives all its frames the same calibration, even if
    // another thread sets a new one meanwhile. It stays null when none has been set.
    std::shared_ptr<const CameraMaps> maps;
    {
      std::lock_guard<std::mutex> lock(mapsMutex_);
      maps = maps_;
    }
    // Detection and extraction per frame, then one loop over the fits of all frames, which keeps
    // every thread busy however the spots fall on the frames.
    std::vector<CutSpots> perFrame(static_cast<size_t>(numFrames));
    // With frames enough for every thread to have two, each frame runs its loops on its own
    // thread; with fewer, a frame's loops are split too, Isolated: a thread waiting on them does
    // not start another frame, so there are never more frames (and workspaces) in flight than
    // threads.
    const bool framesFillThePool = numFrames >= 2 * detail::PoolConcurrency();
    detail::HostParallelFor(numFrames, [&](int f) {
      const auto cut = [&] {
        // Each frame writes only its own element of perFrame, which was sized beforehand, so the
        // threads need no lock here.
        perFrame[size_t(f)] = CutFrame(static_cast<const unsigned char*>(frames) + size_t(f) * frameBytes, pixelType, maps.get());
      };
      // With a pool concurrency of 8, a call of 16 frames runs each frame serially, while a call
      // of 15 also splits the loops within a frame.
      framesFillThePool ? detail::Serially(cut) : detail::Isolated(cut);
    });
    const CutSpots spots = Concatenate(perFrame);
    const int count = int(spots.scores.size());
    Records found;
    // The fits write through raw pointers into these vectors, so both need their final size before
    // the pointers are taken. With no spots they stay empty and the loop has no items.
    found.bytes.resize(size_t(count) * sizeof(Result));
    found.statuses.resize(size_t(count));
    const FitSpot<Calibration> fit{calibration_, roisize_, spots.rois.data(), spots.positions.data(),
                                   spots.scores.data(), reinterpret_cast<Result*>(found.bytes.data()),
                                   found.statuses.data()};
    // The model's type decides this at compile time; both branches run the same fit over spots 0
    // to count - 1.
    if constexpr (kFitsOnHostTargets<Calibration>)
      RunHostItems(count, fit);
    else
      detail::HostParallelFor(count, fit);
    found.frameNumbers.resize(size_t(count));
    // With firstFrame 100, a spot from the third frame of the call (index 2) is numbered 102.
    // CheckFrames has made sure that this sum stays within int.
    for (int i = 0; i < count; ++i) found.frameNumbers[size_t(i)] = firstFrame + spots.frameOf[size_t(i)];
    found.spotsDropped = spots.dropped;
    return found;
  }

 private:
  static void CheckFrames(const void* frames, int numFrames, int firstFrame) {
    if (numFrames < 0)
      throw std::invalid_argument(SPrintf("numFrames must not be negative, got %d", numFrames));
    // The subtraction cannot overflow, since a negative numFrames was refused just above. For 10
    // frames the largest firstFrame accepted is INT_MAX - 10, which numbers the last frame INT_MAX
    // - 1.
    if (firstFrame < 0 || firstFrame > INT_MAX - numFrames)
      throw std::invalid_argument(
          SPrintf("firstFrame must be at least 0 and number all %d frames within int, got %d",
                  numFrames, firstFrame));
    // A null pointer is accepted for zero frames, which give an empty result.
    if (numFrames > 0 && !frames) throw std::invalid_argument("frames is null");
  }

  void CheckRecordRoom(const void* records, int64_t bufferBytes, const int32_t* frameNumbers,
                       int numFrames) const {
    if (numFrames == 0) return;
    if (!records) throw std::invalid_argument("records is null");
    if (!frameNumbers) throw std::invalid_argument("frameNumbers is null");
    // numFrames x maxSpotsPerFrame records, compared without forming the product.
    if (bufferBytes < 0 || bufferBytes / int64_t(sizeof(Result)) / maxSpots_ < numFrames)
      throw std::invalid_argument(SPrintf(
          "records: %lld bytes do not hold %d frames x %d spots of %d bytes", (long long)bufferBytes,
          numFrames, maxSpots_, int(sizeof(Result))));
  }

  // The camera-corrected frame's spots (at most maxSpotsPerFrame, in the detector's order) with
  // their ROI corners, ROIs and detector scores.
  CutSpots CutFrame(const void* pixels, int pixelType, const CameraMaps* maps) {
    std::unique_ptr<FrameWorkspace> w = workspaces_.Take();
    // A uniform camera corrects the pixels as they become floats, in the same pass.
    if (!(maps && maps->uniform &&
          CorrectPixelsUniform(pixels, pixelType, w->frame.pixels.size(), maps->camera, w->frame.pixels.data())))
      CopyAsFloats(pixels, pixelType, w->frame.pixels.size(), w->frame.pixels.data());
    // Correction has to come before detection, and the ROIs are later cut from this same buffer,
    // so detector and fits see the same corrected values.
    if (maps && !maps->uniform)
      image_ops::OnHost{}.Pixels(width_, height_,
                                 CorrectPixel{w->frame.View(), maps->offset.View(),
                                              maps->gain.View(), maps->noise.View()});
    w->detector.Detect(w->frame, detector_);
    // The cap keeps the first spots in the detector's order, not the brightest: of 130 found with
    // a cap of 100, the last 30 are counted as dropped.
    const int count = std::min(w->detector.Count(), maxSpots_);
    CutSpots cut;
    cut.dropped = w->detector.Count() - count;
    cut.positions.resize(size_t(count));
    cut.rois.resize(size_t(count) * size_t(roisize_) * size_t(roisize_));
    cut.scores.assign(w->detector.Intensities().begin(), w->detector.Intensities().begin() + count);
    const RoiCorner corner{w->detector.Indices().data(), cut.positions.data(), width_, height_,
                           roisize_};
    const CopyRoiPixel copy{w->frame.View(), cut.positions.data(), cut.rois.data(), roisize_, 1, 0};
    for (int s = 0; s < count; ++s) {
      // The corner must be computed before the copy, which reads it from positions to know where
      // in the frame the ROI lies.
      corner(s);
      for (int y = 0; y < roisize_; ++y)
        for (int x = 0; x < roisize_; ++x) copy(x, y, s);
    }
    // Given back only now, because corner and copy read the workspace's memory directly; the cut
    // itself holds copies and no longer needs it.
    workspaces_.Give(std::move(w));
    return cut;
  }

  // Appends to all the vectors in step, so an index still means the same spot in each. Frames with
  // 2, 0 and 3 spots give frameOf 0, 0, 2, 2, 2; an empty frame leaves no entry.
  static CutSpots Concatenate(const std::vector<CutSpots>& perFrame) {
    CutSpots all;
    for (size_t f = 0; f < perFrame.size(); ++f) {
      const CutSpots& frame = perFrame[f];
      all.positions.insert(all.positions.end(), frame.positions.begin(), frame.positions.end());
      all.rois.insert(all.rois.end(), frame.rois.begin(), frame.rois.end());
      all.scores.insert(all.scores.end(), frame.scores.begin(), frame.scores.end());
      all.frameOf.insert(all.frameOf.end(), frame.scores.size(), int(f));
      all.dropped += frame.dropped;
    }
    return all;
  }

  const int width_, height_, roisize_, maxSpots_;
  const Calibration calibration_;
  const SpotDetectorConfig detector_;
  WorkspacePool workspaces_;
  std::mutex mapsMutex_;  // guards maps_
  std::shared_ptr<const CameraMaps> maps_;
};

// The single place where all models are checked, before any frame-sized memory is allocated. The
// frame size comes first, as the ROI size is then compared with it. CheckModelRoisize does nothing
// for the Gaussian models and has a real limit only for the spline.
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
  CheckModelRoisize(calibration, roisize);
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

std::unique_ptr<HostLocalizer> CreateHostLocalizer(int width, int height, const SplineCalibration& spline,
                                                   int roisize, int maxSpotsPerFrame,
                                                   const SpotDetectorConfig& detector) {
  return Create(width, height, spline, roisize, maxSpotsPerFrame, detector);
}

// FreeWidth is a type of its own, so overload resolution tells a start width to be fitted from the
// fixed sigma of the float overload.
std::unique_ptr<HostLocalizer> CreateHostLocalizer(int width, int height, FreeWidth width0, int roisize,
                                                   int maxSpotsPerFrame, const SpotDetectorConfig& detector) {
  return Create(width, height, width0, roisize, maxSpotsPerFrame, detector);
}

}  // namespace pinpoint
