#pragma once
// Camera movies read one frame at a time, so a movie of any length never sits in memory.
//
// Three kinds of file are read: TIFF stacks (multi-page, classic or BigTIFF; OME-TIFF, ImageJ and
// Micro-Manager files with their metadata, across the files of a series), HDF5 datasets, and raw
// pixel files described by a YAML sidecar of the same name. Every failure throws MovieError with a
// message that names the file.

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
  // The plane of a multi-channel or multi-position movie that the frames are (counted from 0),
  // and how many the movie has.
  int channel = 0, channels = 1;
  int position = 0, positions = 1;
  // The frames the file's metadata says the movie will have (0 when it does not say).
  int declaredFrames = 0;
  size_t FrameBytes() const { return size_t(width) * size_t(height) * BytesPerPixel(type); }
};

class MovieError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a movie file that is still being written holds since it was last looked at.
enum class Growth {
  More,    // more complete frames: Info() counts them
  Same,    // no more (Info().truncation may say what is not yet complete)
  Reopen,  // the reader cannot take up where it was: the file must be opened anew
};

class MovieReader {
 public:
  virtual ~MovieReader() = default;
  virtual const MovieInfo& Info() const = 0;
  // Reads frame `index` (0-based, < Info().frames) into `pixels`, Info().FrameBytes() bytes in the
  // movie's own pixel type, native byte order, row-major.
  virtual void ReadFrame(int index, void* pixels) = 0;
  // Reads frames first ... first + count - 1 into `pixels`, one after another. Readers whose
  // frames decode independently decode them in parallel; the others read them one by one. Throws
  // the error of the lowest frame that cannot be read.
  virtual void ReadFrames(int first, int count, void* pixels);
  // Whether frame `count - 1` exists, waiting for it where the file is still being written (a
  // followed movie); Info() then counts the frames there are.
  virtual bool WaitForFrames(int count) { return count <= Info().frames; }
  // Looks at the file again for what was written since it was opened or last grown, reading
  // only that; readers that cannot answer Reopen.
  virtual Growth Grow() { return Growth::Reopen; }
  // Where a movie that is still being written grows: the file its next frames go to (for a
  // series, the file of its next frame; "" for the file that was opened), and the file of the
  // series it would go on in once that one is finished ("" when it cannot go on in another file).
  virtual std::string GrowingFile() const { return ""; }
  virtual std::string NextFile() const { return ""; }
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

// How a movie is opened.
struct MovieOptions {
  const RawLayout* raw = nullptr;  // the layout of a raw file without sidecar
  int channel = 0, position = 0;   // the plane of a multi-channel / multi-position movie
  std::string dataset;             // HDF5: the dataset's path (default: the Imaris layout)
  // Above 0: the file is still being written; frames are taken as they appear until it has not
  // grown for this many seconds (see FollowedMovie.h). A file of the series that its metadata
  // names but that is not there yet then holds no frame so far, instead of being an error.
  double followSeconds = 0;
};

// Opens a movie as TIFF when its name ends in .tif/.tiff or its first bytes are a TIFF or BigTIFF
// header (whatever its name), as HDF5 when it ends in .h5/.hdf5/.ims or starts with HDF5's
// signature, as raw otherwise. A raw file uses `movie.yaml` beside `movie.raw` when it exists;
// otherwise `layout` must give its size.
std::unique_ptr<MovieReader> OpenMovie(const std::string& path, const MovieOptions& options);
std::unique_ptr<MovieReader> OpenMovie(const std::string& path, const RawLayout* layout = nullptr);

std::unique_ptr<MovieReader> OpenTiffMovie(const std::string& path, const MovieOptions& options = {});
std::unique_ptr<MovieReader> OpenHdf5Movie(const std::string& path, const MovieOptions& options);
// Whether the file is named or starts like an HDF5 file.
bool IsHdf5Movie(const std::string& path);
// Whether the file starts with a TIFF (II*\0, MM\0*) or BigTIFF (II+\0, MM\0+) header.
bool HasTiffSignature(const std::string& path);
std::unique_ptr<MovieReader> OpenRawMovie(const std::string& path, const RawLayout* layout);

// The sidecar path of a raw movie: the same name with the extension .yaml.
std::string RawSidecarPath(const std::string& rawPath);

}  // namespace pinpoint::cli
