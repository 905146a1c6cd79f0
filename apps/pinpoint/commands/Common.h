#pragma once
// Options and checks shared by the subcommands.

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace pinpoint::cli {

// A camera: uniform offset (counts), gain (counts per photon) and read noise (counts rms), or
// sCMOS per-pixel maps of offset, gain and read-noise variance (single-page TIFF files).
struct CameraOptions {
  float offset = 0, gain = 1, readNoise = 0, emGain = 1;
  std::vector<std::string> maps;  // offset.tif gain.tif variance.tif
  bool HasMaps() const { return !maps.empty(); }
};

struct CameraMaps {
  std::vector<float> offset, gain, variance;
};

void AddCameraOptions(CLI::App& cmd, CameraOptions& camera, bool emGain);
// The three maps, each width x height; throws naming the file when one does not fit.
CameraMaps LoadCameraMaps(const CameraOptions& camera, int width, int height);

// Throws CommandError("<what>: <message>") when the library recorded an error on this thread
// since the last ClearLastError.
void ThrowOnLibraryError(const std::string& what);

}  // namespace pinpoint::cli
