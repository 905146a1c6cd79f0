// The CPU path of `pinpoint localize`, the default: the movie goes through the library's host
// localizer a chunk of frames at a time, as floats, and each chunk's records go into the table.
#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "commands/Commands.h"
#include "commands/LocalizePaths.h"

namespace pinpoint::cli::localize {
namespace {

// Frames of the movie's pixel type as the floats the host pipeline takes (values unchanged).
void ToFloats(PixelType type, const uint8_t* pixels, size_t count, float* out) {
  for (size_t i = 0; i < count; ++i) {
    switch (type) {
      case PixelType::UInt8: out[i] = float(pixels[i]); break;
      case PixelType::UInt16: out[i] = float(reinterpret_cast<const uint16_t*>(pixels)[i]); break;
      case PixelType::Float32: out[i] = reinterpret_cast<const float*>(pixels)[i]; break;
    }
  }
}

// Frames per call of the host pipeline: enough for every core to have frames, few enough that a
// chunk's pixels and records stay small (the records' room, chunk x --max-spots, within 64 MiB).
int HostChunkFrames(size_t recordBytes, int maxSpots) {
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  const size_t recordRoom = (size_t(64) << 20) / (recordBytes * size_t(maxSpots));
  return std::max(1, int(std::min<size_t>(size_t(std::clamp(2 * cores, 8, 64)), recordRoom)));
}

template <typename Record>
void LocalizeOnHost(MovieReader& movie, HostLocalizer* host, const LocalizeOptions& o, TableBuilder& table,
                    Progress& progress) {
  const MovieInfo& info = movie.Info();
  const int chunk = std::min(HostChunkFrames(sizeof(Record), o.maxSpots), std::max(info.frames, 1));
  const size_t framePixels = size_t(info.width) * size_t(info.height);
  std::vector<uint8_t> pixels(info.FrameBytes());
  std::vector<float> frames(framePixels * size_t(chunk));
  std::vector<Record> records(size_t(chunk) * size_t(o.maxSpots));
  std::vector<int32_t> frameNumbers(records.size());
  for (int first = 0; first < info.frames; first += chunk) {
    const int n = std::min(chunk, info.frames - first);
    for (int f = 0; f < n; ++f) {
      movie.ReadFrame(first + f, pixels.data());
      ToFloats(info.type, pixels.data(), framePixels, frames.data() + framePixels * size_t(f));
    }
    ClearLastError();
    const int count = HostLocalizer_LocalizeFrames(host, frames.data(), n, first, records.data(),
                                                   int64_t(records.size() * sizeof(Record)), frameNumbers.data());
    ThrowOnLibraryError("frames " + std::to_string(first + 1) + "-" + std::to_string(first + n));
    table.Add(records.data(), frameNumbers.data(), count);
    progress.Update(first + n, table.Kept());
  }
}

}  // namespace

RunEnd RunOnHost(MovieReader& movie, const Setup& setup, const LocalizeOptions& o, TableBuilder& table,
                 Progress& progress) {
  const MovieInfo& info = movie.Info();
  ClearLastError();
  std::unique_ptr<HostLocalizer, void (*)(HostLocalizer*)> host(
      setup.is3D ? HostLocalizer_Create3D(info.width, info.height, &setup.calibration, setup.detector.roisize,
                                          o.maxSpots, &setup.detector)
                 : HostLocalizer_Create2D(info.width, info.height, setup.sigma, setup.detector.roisize, o.maxSpots,
                                          &setup.detector),
      HostLocalizer_Destroy);
  if (!host) ThrowOnLibraryError("localizer");
  if (UsesCamera(setup, o.camera)) {
    const CameraMaps maps = CameraMapsOf(info, o.camera);
    ClearLastError();
    HostLocalizer_SetCameraCalibration(host.get(), maps.offset.data(), maps.gain.data(), maps.variance.data());
    ThrowOnLibraryError("camera calibration");
  }
  if (setup.is3D) LocalizeOnHost<EstimationResult5>(movie, host.get(), o, table, progress);
  else LocalizeOnHost<EstimationResult4>(movie, host.get(), o, table, progress);
  return {};
}

}  // namespace pinpoint::cli::localize
