#pragma once
// Camera movies read one frame at a time, so a movie of any length never sits in memory.
//
// Two kinds of file are read: TIFF stacks (multi-page, classic or BigTIFF, OME-TIFF as plain pages)
// and raw pixel files described by a YAML sidecar of the same name. Every failure throws
// MovieError with a message that names the file.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pinpoint::cli {

enum class PixelType { UInt8, UInt16, Float32 };

size_t BytesPerPixel(PixelType type);
const char* PixelTypeName(PixelType type);  // "uint8", "uint16", "float32"
PixelType ParsePixelType(const std::string& name);  // throws std::invalid_argument

struct MovieInfo {
  int width = 0;
  int height = 0;
  int frames = 0;  // complete frames that can be read
  PixelType type = PixelType::UInt16;
  // Set when the file ends inside a frame (or before the frame count its header promises): the
  // complete frames are readable, and this says what was cut off.
  std::string truncation;
  // The camera pixel size in nm where the file records it (0 when it does not), and where it was
  // found ("<file>: <key>").
  float pixelSizeNm = 0;
  std::string pixelSizeSource;
  size_t FrameBytes() const { return size_t(width) * size_t(height) * BytesPerPixel(type); }
};

class MovieError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MovieReader {
 public:
  virtual ~MovieReader() = default;
  virtual const MovieInfo& Info() const = 0;
  // Reads frame `index` (0-based, < Info().frames) into `pixels`, Info().FrameBytes() bytes in the
  // movie's own pixel type, native byte order, row-major.
  virtual void ReadFrame(int index, void* pixels) = 0;
};

// Options for raw files that have no sidecar.
struct RawLayout {
  int width = 0;
  int height = 0;
  PixelType type = PixelType::UInt16;
  bool bigEndian = false;
  float pixelSizeNm = 0;  // from a sidecar that records it
  std::string pixelSizeSource;
};

// Opens a movie as TIFF when its name ends in .tif/.tiff or its first bytes are a TIFF or BigTIFF
// header (whatever its name), as raw otherwise. A raw file uses `movie.yaml` beside `movie.raw`
// when it exists; otherwise `layout` must give its size.
std::unique_ptr<MovieReader> OpenMovie(const std::string& path, const RawLayout* layout = nullptr);

std::unique_ptr<MovieReader> OpenTiffMovie(const std::string& path);
// Whether the file starts with a TIFF (II*\0, MM\0*) or BigTIFF (II+\0, MM\0+) header.
bool HasTiffSignature(const std::string& path);
std::unique_ptr<MovieReader> OpenRawMovie(const std::string& path, const RawLayout* layout);

// The sidecar path of a raw movie: the same name with the extension .yaml.
std::string RawSidecarPath(const std::string& rawPath);

}  // namespace pinpoint::cli
