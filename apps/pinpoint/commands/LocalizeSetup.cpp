// Resolving a `pinpoint localize` run's settings on its movie: sigma given, taken from a 3D
// calibration or measured from the first frames; the detector's box and threshold; the
// illumination patterns and their window; and the camera the localizers correct the frames with.
#include "commands/LocalizeSetup.h"

#include <algorithm>
#include <cmath>

#include "commands/CameraCorrection.h"
#include "commands/Commands.h"
#include "io/CalibrationFile.h"

namespace pinpoint::cli::localize {
namespace {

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

}  // namespace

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

bool UsesCamera(const Setup& setup, const CameraOptions& c) {
  return !setup.isSilm && (c.HasMaps() || c.offset != 0 || c.gain != 1 || c.readNoise != 0);
}

CameraMaps CameraMapsOf(const MovieInfo& info, const CameraOptions& c) {
  if (c.HasMaps()) return LoadCameraMaps(c, info.width, info.height);
  CameraMaps maps;
  const size_t n = size_t(info.width) * info.height;
  maps.offset.assign(n, c.offset);
  maps.gain.assign(n, c.gain);
  maps.variance.assign(n, c.readNoise * c.readNoise);
  return maps;
}

}  // namespace pinpoint::cli::localize
