/*
 * Turns a run's command-line options into the settings block the library localizer takes, loading
 * whichever calibration, spline, pattern and camera files they name. The model starts from the
 * library's default and is replaced by the file that selects another one; contradictory options
 * throw before the later files are loaded. The settings hold raw pointers into the returned setup,
 * so it must outlive their use, and a copy's map and pattern pointers would still refer to the
 * original's buffers.
 */
#include "commands/LocalizeOptions.h"

#include "commands/Commands.h"
#include "io/CalibrationFile.h"

namespace pinpoint::cli::localize {

const char* LocalizerSetup::ModelName() const {
  switch (settings.model) {
    case LocalizerModel_Gauss3D: return "astigmatic 3D Gaussian";
    case LocalizerModel_Silm: return "structured-illumination 2D Gaussian";
    case LocalizerModel_Spline: return "cubic-spline PSF";
    default: return "2D Gaussian";
  }
}

LocalizerSetup SetupFor(const MovieInfo& movie, const LocalizeOptions& o) {
  LocalizerSetup setup;
  LocalizerSettings& s = setup.settings;
  // Comes first because it fills the whole struct; the assignments below then override its values.
  Localizer_DefaultSettings(&s, movie.width, movie.height);
  s.sigma = o.sigma;
  s.roisize = o.roisize;
  s.threshold = o.threshold;
  s.maxSpotsPerFrame = o.maxSpots;
  s.keepAll = o.keepAll;
  s.device = o.cuda ? LocalizerDevice_Queue : LocalizerDevice_Cpu;
  s.numStreams = o.streams;
  if (!o.calibrationFile.empty()) {
    // A sigma of 0 is the option's default and counts as not given.
    if (o.sigma > 0) throw CommandError("--sigma and --calibration: give one (2D or 3D)");
    s.model = LocalizerModel_Gauss3D;
    s.calibration = LoadCalibrationFile(o.calibrationFile);
  }
  if (!o.psfFile.empty()) {
    if (o.sigma > 0) throw CommandError("--psf and --sigma: give one (the spline PSF has its own shape)");
    if (!o.calibrationFile.empty()) throw CommandError("--psf and --calibration: give one (spline or astigmatic Gaussian)");
    if (!o.silmFile.empty()) throw CommandError("--psf and --silm: the structured-illumination fit is a 2D Gaussian");
    auto spline = std::make_shared<SplineFileData>(LoadSplineFile(o.psfFile));
    // A roisize of 0, the default, passes; with a spline ROI of 13, 15 throws and 13 is accepted.
    if (o.roisize > spline->Roi())
      throw CommandError("--roisize " + std::to_string(o.roisize) + " is larger than the spline's ROI of " +
                         std::to_string(spline->Roi()) + " pixels in " + o.psfFile);
    setup.splineCalibration = std::make_shared<const SplineCalibration>(spline->Calibration());
    // The move empties the local pointer, so the calibration has to be taken from it beforehand.
    setup.spline = std::move(spline);
    s.model = LocalizerModel_Spline;
    s.spline = setup.splineCalibration.get();
  }
  if (!o.silmFile.empty()) {
    // Only the astigmatic model needs testing here, as --psf with --silm has already thrown above.
    if (s.model == LocalizerModel_Gauss3D)
      throw CommandError("--silm and --calibration: the structured-illumination fit is 2D");
    setup.patterns = LoadPatternFile(o.silmFile);
    s.model = LocalizerModel_Silm;
    s.numPatterns = int(setup.patterns.patterns.size());
    s.patterns = setup.patterns.patterns.data();
    s.frameWindow = setup.patterns.Window();
    s.minFrameIntensity = setup.patterns.minFrameIntensity;
    s.maxIterations = setup.patterns.maxIterations;
    // A movie exactly one window long is accepted; 5 frames with a window of 6 throw.
    if (movie.frames < s.frameWindow)
      throw CommandError(o.silmFile + ": a window of " + std::to_string(s.frameWindow) + " frames, the movie has " +
                         std::to_string(movie.frames));
  }
  if (o.camera.HasMaps()) {
    setup.maps = LoadCameraMaps(o.camera, movie.width, movie.height);
    s.offsetMap = setup.maps.offset.data();
    s.gainMap = setup.maps.gain.data();
    s.varianceMap = setup.maps.variance.data();
  } else {
    // Without maps, one offset, gain and read noise serve the whole image, and the map pointers
    // keep their defaults.
    s.offset = o.camera.offset, s.gain = o.camera.gain, s.readNoise = o.camera.readNoise;
  }
  return setup;
}

}  // namespace pinpoint::cli::localize
