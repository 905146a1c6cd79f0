#pragma once
// The settings of a `pinpoint localize` run: its options as given, and what they resolve to on
// the movie (the model and its width, the detector, the illumination patterns), shared by the
// queue path, the CPU path and the table they fill.

#include <string>
#include <vector>

#include "commands/Common.h"
#include "io/MovieReader.h"
#include "io/PatternFile.h"
#include "pinpoint/pinpoint.h"

namespace pinpoint::cli::localize {

struct LocalizeOptions {
  std::string movie, output, format, calibrationFile, silmFile, dtype = "uint16";
  int rawWidth = 0, rawHeight = 0;
  float sigma = 0, threshold = 0, pixelSizeNm = 100;
  int roisize = 0, streams = 3, maxSpots = 2000;
  bool keepAll = false, quiet = false, cuda = false;
  CameraOptions camera;
};

// The Gaussian localization queues fit every spot with at most this many iterations.
constexpr int kQueueMaxIterations = 100;

// Everything the localizers are built from, resolved from the options and the movie.
struct Setup {
  bool is3D = false;
  float sigma = 0;  // 2D width, or the 3D model's width at z = 0 (for the detector's defaults)
  Gauss3D_Calibration calibration{};
  SpotDetectorConfig detector{};
  std::string sigmaSource;
  bool isSilm = false;
  PatternFile silm;  // with isSilm: the patterns, window and fit settings
  int maxIterations = kQueueMaxIterations;
  int Window() const { return isSilm ? silm.Window() : 1; }
};

// Loads the calibration or patterns, measures sigma and the threshold where not given; throws
// CommandError on options that contradict each other or a movie they do not fit.
Setup ResolveSetup(MovieReader& movie, const LocalizeOptions& o);

// Whether the localizer's own camera stage corrects the frames (a camera is given, and the model
// is not the structured-illumination one, whose frames the tool corrects).
bool UsesCamera(const Setup& setup, const CameraOptions& c);

// The camera as per-pixel maps: the given maps, or the scalar camera at every pixel.
CameraMaps CameraMapsOf(const MovieInfo& info, const CameraOptions& c);

}  // namespace pinpoint::cli::localize
