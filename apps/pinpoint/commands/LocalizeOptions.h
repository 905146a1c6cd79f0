#pragma once
// The options of a `pinpoint localize` run, and the library localizer's settings they stand for on
// a movie (with the camera maps, calibration and patterns they load).

#include <memory>
#include <string>
#include <vector>

#include "commands/Common.h"
#include "io/MovieReader.h"
#include "io/PatternFile.h"
#include "io/SplineFile.h"
#include "pinpoint/pinpoint.h"

namespace pinpoint::cli::localize {

struct LocalizeOptions {
  std::string movie, output, format, calibrationFile, silmFile, psfFile, dtype = "uint16";
  int rawWidth = 0, rawHeight = 0;
  float sigma = 0, threshold = 0, pixelSizeNm = 0;  // pixel size 0: from the movie
  int roisize = 0, streams = 3, maxSpots = 0;
  // The plane of a multi-channel / multi-position movie, an HDF5 movie's dataset, and a movie
  // still being written (--follow: until it has not grown for followTimeout seconds).
  int channel = 0, position = 0;
  std::string dataset;
  bool follow = false;
  double followTimeout = 10;
  bool keepAll = false, quiet = false, cuda = false;
  CameraOptions camera;
};

// The localizer's settings for the movie, and the files' contents they point into.
struct LocalizerSetup {
  LocalizerSettings settings{};
  CameraMaps maps;
  PatternFile patterns;
  // The spline PSF file's contents and the calibration settings.spline points to (held apart, so
  // that the pointers stay valid when the setup moves).
  std::shared_ptr<const SplineFileData> spline;
  std::shared_ptr<const SplineCalibration> splineCalibration;
  bool Is3D() const { return settings.model == LocalizerModel_Gauss3D || settings.model == LocalizerModel_Spline; }
  const char* ModelName() const;
};

// Loads the calibration, spline PSF, patterns and camera maps the options name; throws CommandError
// on options that contradict each other (--psf with --sigma or --calibration, a --roisize larger
// than the spline's ROI).
LocalizerSetup SetupFor(const MovieInfo& movie, const LocalizeOptions& o);

}  // namespace pinpoint::cli::localize
