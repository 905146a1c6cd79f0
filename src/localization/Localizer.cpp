#include "localization/Localizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/StringUtil.h"
#include "core/device/Runtime.h"
#include "localization/LocalizationDefaults.h"

namespace pinpoint {
namespace {

// The frames the settings are resolved from (the width measurement's frames, or a window).
int ResolveFrames(const LocalizerConfig& c) { return std::max(LOCALIZE_SIGMA_FRAMES, c.Window()); }

// The queue's spot room per frame when no limit is given. A spot is a pixel that equals the
// maximum of its maxFilterSize window, so two spots closer than (maxFilterSize + 1) / 2 pixels
// (Chebyshev) have equal values: on camera frames, whose noise leaves no ties, this many cover
// every spot a frame can have. The CPU path sizes its records by what it finds and has no limit.
int QueueSpotRoom(const LocalizerConfig& c, const SpotDetectorConfig& detector) {
  const int step = std::max(1, (detector.maxFilterSize + 1) / 2);
  const int64_t room = int64_t((c.Width() + step - 1) / step) * int64_t((c.Height() + step - 1) / step);
  return int(std::min<int64_t>(room, int64_t(c.Width()) * c.Height()));
}

// The spline PSF's width as the detector and the default ROI see it: the width of the Gaussian
// whose peak pixel holds the fraction of the light that the spline's peak pixel holds at its
// sharpest plane (the spline holds the PSF's light per camera pixel; a Gaussian's peak pixel holds
// about 1 / (2 pi sigma^2)).
float SplineWidth(const SplineCalibration& s) {
  float peak = 0;
  for (int k = 0; k < s.nz; ++k)  // the constant coefficient of the voxel at the emitter is its corner sample
    peak = std::max(peak, s.coefficients[((size_t(k) * s.ny + s.ny / 2) * s.nx + s.nx / 2) * 64]);
  const float sigma = peak > 0 ? 1.0f / std::sqrt(2.0f * 3.14159265f * peak) : localization::kSigmaGuess;
  return std::clamp(sigma, 0.5f, 5.0f);
}

}  // namespace

Localizer::Localizer(const LocalizerSettings& settings) : config_(CheckedConfig(settings)) {
  // The queue (and the structured-illumination fit, which has no CPU form) runs on the device: a
  // cuda build on a machine without a GPU says so here, before any frame.
  if ((settings.device == LocalizerDevice_Queue || config_.IsSilm()) && !device::DeviceAvailable())
    throw std::runtime_error(config_.IsSilm()
                                 ? "the structured-illumination fit runs on the device's queue, and no device is available"
                                 : "the localization queue needs a device, and none is available");
}

Localizer::~Localizer() = default;

void CopyAsFloats(const void* pixels, int pixelType, size_t count, float* out) {
  switch (pixelType) {
    case FramePixel_U8: std::copy_n(static_cast<const uint8_t*>(pixels), count, out); return;
    case FramePixel_U16: std::copy_n(static_cast<const uint16_t*>(pixels), count, out); return;
    case FramePixel_F32: std::memcpy(out, pixels, count * sizeof(float)); return;
  }
  throw std::invalid_argument(SPrintf("pixelType: unknown value %d", pixelType));
}

size_t BytesPerPixel(int pixelType) {
  switch (pixelType) {
    case FramePixel_U8: return 1;
    case FramePixel_U16: return 2;
    case FramePixel_F32: return 4;
  }
  throw std::invalid_argument(SPrintf("pixelType: unknown value %d", pixelType));
}

void Localizer::CheckFinite(const void* pixels, int pixelType, int numFrames) const {
  if (pixelType != FramePixel_F32) return;
  const float* values = static_cast<const float*>(pixels);
  const size_t n = config_.FramePixels();
  const float* end = values + n * size_t(numFrames);
  const float* bad = std::find_if(values, end, [](float v) { return !std::isfinite(v); });
  if (bad == end) return;
  const size_t at = size_t(bad - values), w = size_t(config_.Width());
  throw std::invalid_argument(
      SPrintf("frame %lld: pixel (%zu, %zu) is %g; frames must be finite (NaN or inf pixels are not localized)",
              (long long)(pushed_ + int64_t(at / n)), at % n % w, at % n / w, double(*bad)));
}

int Localizer::Push(const void* pixels, int pixelType, int numFrames, bool wait) {
  if (numFrames < 0) throw std::invalid_argument(SPrintf("numFrames must not be negative, got %d", numFrames));
  if (numFrames == 0) return 0;
  if (!pixels) throw std::invalid_argument("pixels is null");
  const size_t framePixels = config_.FramePixels();
  const size_t frameBytes = framePixels * BytesPerPixel(pixelType);
  CheckFinite(pixels, pixelType, numFrames);
  int taken = 0;
  if (!engine_) {
    // The first frames wait here, as floats, until there are enough to resolve the settings from.
    const int needed = ResolveFrames(config_) - int(early_.size() / framePixels);
    taken = std::min(needed, numFrames);
    const size_t held = early_.size();
    // Room for all of them at once: growing by doubling would copy frames already held.
    if (held == 0) early_.reserve(size_t(ResolveFrames(config_)) * framePixels);
    early_.resize(held + size_t(taken) * framePixels);
    CopyAsFloats(pixels, pixelType, size_t(taken) * framePixels, early_.data() + held);
    if (taken == needed) Resolve();
  }
  if (engine_ && taken < numFrames)
    taken += engine_->Push(static_cast<const unsigned char*>(pixels) + size_t(taken) * frameBytes, pixelType,
                           numFrames - taken, wait);
  pushed_ += taken;
  CollectRows();
  return taken;
}

void Localizer::Flush() {
  if (!engine_) Resolve();
  engine_->Flush();
  CollectRows();
}

void Localizer::SetCameraMaps(const float* offset, const float* gain, const float* variance) {
  const size_t n = config_.FramePixels();
  CheckCameraMaps(offset, gain, variance, n);
  Flush();  // the frames pushed so far keep the maps they were pushed under
  config_.offset.assign(offset, offset + n);
  config_.gain.assign(gain, gain + n);
  config_.variance.assign(variance, variance + n);
  engine_->CameraChanged();
}

void Localizer::Resolve() {
  const int frames = int(early_.size() / config_.FramePixels());
  const int w = config_.Width(), h = config_.Height();
  const LocalizerSettings& s = config_.settings;
  // The first frames in photons, as the detector sees them after the camera correction (without
  // camera maps the frames are in photons already).
  std::vector<float> corrected;
  if (config_.HasCamera() && frames > 0) {
    corrected.resize(early_.size());
    localization::FramesToPhotons(early_.data(), FramePixel_F32, frames, w, h, config_.offset.data(),
                                  config_.gain.data(), true, corrected.data());
  }
  const float* photons = config_.HasCamera() ? corrected.data() : early_.data();
  const float sigma = config_.Is3D()       ? std::sqrt(s.calibration.x.sigma0 * s.calibration.y.sigma0)
                      : config_.IsSpline() ? SplineWidth(config_.Spline())
                                           : s.sigma;
  // The spline's default ROI: the one for its width, within the spline's ROI.
  const int roisize = config_.IsSpline() && s.roisize == 0 && !config_.detector
                          ? std::min(localization::DefaultRoisize(sigma),
                                     std::min(config_.spline.nx, config_.spline.ny) / config_.spline.samplesPerPixel)
                          : s.roisize;
  const bool autoThreshold = !(s.threshold > 0);
  if (frames == 0) {
    // Nothing to resolve from: a movie without frames gets the given or default settings.
    resolved_.sigma = sigma > 0 ? sigma : 1.3f;  // never used to fit
    resolved_.detector = config_.detector ? *config_.detector
                                          : localization::DefaultDetectorConfig(resolved_.sigma, roisize);
    if (config_.detector && roisize > 0) resolved_.detector.roisize = roisize;
    resolved_.detector.minIntensity = s.threshold;
  } else {
    const SpotDetectorConfig* detector = config_.detector ? &*config_.detector : nullptr;
    const float threshold = autoThreshold ? -1.0f : s.threshold;
    try {
      resolved_ = localization::ResolveSettings(photons, frames, w, h, sigma, roisize, threshold, detector,
                                                &thresholdFrames_);
    } catch (const std::exception& e) {
      if (sigma > 0) throw;
      // No width to measure (a dark or flat start, or too few isolated spots): the run goes on with
      // the guess the measurement starts from, and says so.
      note_ = SPrintf("the PSF width could not be measured (%s); localized with %.2f px", e.what(),
                      double(localization::kSigmaGuess));
      resolved_ = localization::ResolveSettings(photons, frames, w, h, localization::kSigmaGuess,
                                                roisize, threshold, detector, &thresholdFrames_);
      resolved_.sigmaSource = SigmaSource_Guessed;
    }
  }
  if (config_.Is3D() || config_.IsSpline()) resolved_.sigmaSource = SigmaSource_Given;
  if (config_.IsSilm() && autoThreshold && frames > 0) {
    // The structured-illumination detector sees the average of a window of frames, whose noise is
    // lower than one frame's: the threshold comes from the average of the first window.
    const int window = std::min(config_.Window(), frames);
    const size_t n = config_.FramePixels();
    std::vector<float> average(n, 0.0f);
    for (int f = 0; f < window; ++f)
      for (size_t i = 0; i < n; ++i) average[i] += photons[size_t(f) * n + i] / float(window);
    resolved_.detector.minIntensity = localization::SuggestThreshold(average.data(), w, h, 1.0f, resolved_.detector);
    thresholdFrames_ = window;
  }
  if (resolved_.detector.roisize < LOCALIZER_MIN_ROISIZE)
    throw std::invalid_argument(SPrintf("roisize %d is too small: the smallest that works is %d",
                                        resolved_.detector.roisize, LOCALIZER_MIN_ROISIZE));
  maxSpotsPerFrame_ = s.maxSpotsPerFrame > 0             ? s.maxSpotsPerFrame
                      : s.device == LocalizerDevice_Cpu ? w * h
                                                        : QueueSpotRoom(config_, resolved_.detector);

  RowModel rows;
  rows.model = s.model;
  rows.sigma = resolved_.sigma;
  rows.calibration = s.calibration;
  rows.spline = config_.spline;
  rows.roisize = resolved_.detector.roisize;
  rows.maxIterations = config_.IsSilm() ? s.maxIterations : 100;
  rows.bgFrames = config_.IsSilm() ? float(config_.patterns.size()) : 1.0f;
  const EngineSetup setup{config_, resolved_, rows, maxSpotsPerFrame_};
  engine_ = s.device == LocalizerDevice_Cpu && !config_.IsSilm() ? CreateHostEngine(setup) : CreateQueueEngine(setup);
  std::vector<float> early = std::move(early_);
  early_.clear();
  if (frames > 0) engine_->Push(early.data(), FramePixel_F32, frames, true);
}

void Localizer::CollectRows() {
  if (!engine_) return;
  collected_.clear();
  engine_->Collect(collected_);
  for (const LocalizationRow& row : collected_) {
    if (!config_.settings.keepAll && !KeepsRow(row, config_.Width(), config_.Height())) {
      ++fitsDropped_;
      continue;
    }
    ready_.push_back(row);
    ++kept_;
  }
}

int Localizer::TakeRows(LocalizationRow* rows, int maxRows) {
  if (maxRows < 0) throw std::invalid_argument(SPrintf("maxRows must not be negative, got %d", maxRows));
  if (maxRows > 0 && !rows) throw std::invalid_argument("rows is null");
  CollectRows();
  const int n = int(std::min<size_t>(size_t(maxRows), ready_.size()));
  std::copy_n(ready_.begin(), n, rows);
  ready_.erase(ready_.begin(), ready_.begin() + n);
  return n;
}

LocalizerSummary Localizer::Summary() const {
  LocalizerSummary s{};
  s.settings = resolved_;
  s.resolved = engine_ != nullptr;
  s.thresholdFrames = thresholdFrames_;
  s.maxSpotsPerFrame = maxSpotsPerFrame_;
  s.frameWindow = config_.Window();
  s.framesPushed = pushed_;
  s.rowsKept = kept_;
  s.fitsDropped = fitsDropped_;
  if (engine_) {
    s.framesDone = engine_->FramesDone();
    s.spotsDropped = engine_->SpotsDropped();
    s.framesAbandoned = engine_->FramesAbandoned();
  }
  return s;
}

std::string Localizer::QueueError() const { return engine_ ? engine_->QueueError() : std::string(); }

std::string Localizer::Note() const { return note_; }

}  // namespace pinpoint
