/*
 * Gives the subcommands one set of camera options, the loader for the maps those options name, and
 * the step that turns a recorded library error into an exception. AddCameraOptions only binds
 * fields, so files are opened when a command calls LoadCameraMaps.
 */
#include "commands/Common.h"

#include <algorithm>

#include "commands/Commands.h"
#include "io/MovieReader.h"
#include "pinpoint/pinpoint.h"

namespace pinpoint::cli {

void AddCameraOptions(CLI::App& cmd, CameraOptions& camera, bool emGain) {
  cmd.add_option("--offset", camera.offset, "camera offset, counts")->capture_default_str();
  cmd.add_option("--gain", camera.gain, "camera gain, counts per photon")
      ->check(CLI::PositiveNumber)->capture_default_str();
  cmd.add_option("--readnoise", camera.readNoise, "read noise, counts rms")
      ->check(CLI::NonNegativeNumber)->capture_default_str();
  if (emGain)
    cmd.add_option("--emgain", camera.emGain, "electron-multiplying gain (EMCCD), 1 for none")
        ->check(CLI::Range(1.0, 1e5))->capture_default_str();
  cmd.add_option("--camera-maps", camera.maps,
                 "sCMOS maps: offset, gain and read-noise variance images (TIFF), in this order")
      ->expected(3)->check(CLI::ExistingFile);
}

// Indexes camera.maps up to 2, so call it only when HasMaps is true; the option's expected(3)
// supplies the three paths.
CameraMaps LoadCameraMaps(const CameraOptions& camera, int width, int height) {
  CameraMaps maps;
  // The order must match the order of the files on the command line; the checks below also rely on
  // 1 being the gain and 2 the variance.
  std::vector<float>* targets[] = {&maps.offset, &maps.gain, &maps.variance};
  for (size_t m = 0; m < 3; ++m) {
    const std::string& path = camera.maps[m];
    auto reader = OpenTiffMovie(path);
    const MovieInfo& info = reader->Info();
    if (info.width != width || info.height != height)
      throw CommandError(path + ": the map is " + std::to_string(info.width) + "x" +
                         std::to_string(info.height) + ", the movie " + std::to_string(width) + "x" +
                         std::to_string(height));
    std::vector<uint8_t> bytes(info.FrameBytes());
    // Only the first page of each file is read.
    reader->ReadFrame(0, bytes.data());
    std::vector<float>& values = *targets[m];
    values.resize(size_t(width) * height);
    for (size_t i = 0; i < values.size(); ++i) {
      switch (info.type) {
        case PixelType::UInt8: values[i] = bytes[i]; break;
        case PixelType::UInt16: values[i] = reinterpret_cast<const uint16_t*>(bytes.data())[i]; break;
        case PixelType::Float32: values[i] = reinterpret_cast<const float*>(bytes.data())[i]; break;
      }
    }
    // Gains are later used as divisors, so zero is refused for them but allowed for a variance. A
    // NaN would pass both comparisons, hence the separate isfinite test.
    bool bad = std::any_of(values.begin(), values.end(), [&](float v) {
      return !std::isfinite(v) || (m == 1 ? v <= 0 : m == 2 ? v < 0 : false);
    });
    if (bad)
      throw CommandError(path + (m == 1 ? ": gains must be positive and finite"
                                        : m == 2 ? ": variances must be non-negative and finite"
                                                 : ": offsets must be finite"));
  }
  return maps;
}

void ThrowOnLibraryError(const std::string& what) {
  const char* message = GetLastErrorMessage();
  if (message && *message) {
    // The message is copied before the error is cleared, since the pointer refers to the library's
    // own storage.
    std::string text = what + ": " + message;
    ClearLastError();
    throw CommandError(text);
  }
}

}  // namespace pinpoint::cli
