// Raw pixel files: frames stored back to back without headers. Their layout comes from a YAML
// sidecar beside the file (movie.raw + movie.yaml, keys Width, Height, Frames, Data Type, Byte
// Order), or from the caller when there is none.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

#include "io/MovieReader.h"
#include "io/Paths.h"
#include "io/ProtectedInputs.h"

namespace pinpoint::cli {
namespace {

// stat follows symbolic links, so a link to a regular file counts, while a directory or a path
// that cannot be examined counts as no sidecar.
bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

template <typename T>
T SidecarValue(const YAML::Node& doc, const char* key, const std::string& sidecar) {
  // The document is const here, so looking up a missing key gives an undefined node and does not
  // add the key. Both failures below become a MovieError that names the sidecar and the key.
  const YAML::Node node = doc[key];
  if (!node) throw MovieError(sidecar + ": the key '" + std::string(key) + "' is missing");
  try {
    return node.as<T>();
  } catch (const YAML::Exception&) {
    throw MovieError(sidecar + ": the value of '" + std::string(key) + "' is not valid");
  }
}

// Returns the layout and hands the frame count back through `frames`. The frame size is not
// range-checked here; the RawMovieReader constructor does that for both sources of a layout.
RawLayout ReadSidecar(const std::string& sidecar, int& frames) {
  YAML::Node doc;
  try {
    // The first document describes the movie; later ones (if any) are other tools' settings.
    std::vector<YAML::Node> docs = YAML::LoadAllFromFile(sidecar);
    if (docs.empty() || !docs[0].IsMap()) throw MovieError(sidecar + ": not a YAML mapping");
    doc = docs[0];
  } catch (const YAML::Exception& e) {
    throw MovieError(sidecar + ": not valid YAML (" + e.msg + ")");
  }
  RawLayout layout;
  layout.width = SidecarValue<int>(doc, "Width", sidecar);
  layout.height = SidecarValue<int>(doc, "Height", sidecar);
  frames = SidecarValue<int>(doc, "Frames", sidecar);
  try {
    layout.type = ParsePixelType(SidecarValue<std::string>(doc, "Data Type", sidecar));
  } catch (const std::invalid_argument& e) {
    throw MovieError(sidecar + ": " + e.what());
  }
  // Byte Order is the one layout key that may be missing; little-endian is then assumed.
  std::string order = doc["Byte Order"] ? SidecarValue<std::string>(doc, "Byte Order", sidecar) : "<";
  if (order == "<" || order == "little") layout.bigEndian = false;
  else if (order == ">" || order == "big") layout.bigEndian = true;
  else throw MovieError(sidecar + ": Byte Order must be '<' or '>', not '" + order + "'");
  // A negative count must not get through: the RawMovieReader constructor takes it as the sign
  // that there is no sidecar.
  if (frames < 0) throw MovieError(sidecar + ": Frames must not be negative");
  // The pixel size, where the sidecar records it: "Pixelsize", or the camera's (a "Camera" map with
  // "Pixelsize", or the flat key "Camera.Pixelsize").
  const YAML::Node& described = doc;  // const: looking a key up must not add it
  const YAML::Node camera = described["Camera"];
  // The order is the precedence: the first entry that is present and not null wins. A present but
  // unusable value throws and does not fall through to the next key.
  const std::pair<YAML::Node, const char*> sizes[] = {
      {described["Pixelsize"], "Pixelsize"},
      {camera && camera.IsMap() ? camera["Pixelsize"] : YAML::Node(), "Camera.Pixelsize"},
      {described["Camera.Pixelsize"], "Camera.Pixelsize"}};
  for (const auto& [node, key] : sizes) {
    if (!node || node.IsNull()) continue;
    // nm stays 0 when the conversion fails, so the one check below reports text, zero, negative
    // and non-finite values alike.
    double nm = 0;
    try {
      nm = node.as<double>();
    } catch (const YAML::Exception&) {
    }
    if (!(nm > 0) || !std::isfinite(nm))
      throw MovieError(sidecar + ": the value of '" + key + "' is not a positive pixel size in nm");
    layout.pixelSizeNm = float(nm);
    layout.pixelSizeSource = sidecar + ": " + key;
    break;
  }
  return layout;
}

// Reverses the bytes of each of `count` values in place: the two bytes 12 34 become 34 12. A width
// of 1 leaves the data as it is.
void SwapBytes(uint8_t* data, size_t count, size_t width) {
  for (size_t i = 0; i < count; ++i) std::reverse(data + i * width, data + (i + 1) * width);
}

// A little-endian host stores the low byte of the 1 first and gives first == 1; a big-endian host
// gives 0.
bool HostIsBigEndian() {
  const uint16_t probe = 1;
  uint8_t first;
  std::memcpy(&first, &probe, 1);
  return first == 0;
}

// Keeps the file open for the reader's lifetime. Calls to ReadFrame move the position of this one
// stream, so they must not overlap.
class RawMovieReader : public MovieReader {
 public:
  // sidecarFrames is the count the sidecar states, or negative when the layout came from the
  // caller. `sidecar` is used for messages only.
  RawMovieReader(const std::string& path, const RawLayout& layout, int sidecarFrames,
                 const std::string& sidecar)
      : path_(path), file_(path, std::ios::binary), swap_(layout.bigEndian != HostIsBigEndian()) {
    if (!file_) throw MovieError(path + ": cannot open");
    // Checked before the frame size in bytes is used as a divisor below. The message names the
    // sidecar if there is one, since that is where the numbers came from.
    if (layout.width < 1 || layout.height < 1 || layout.width > 65536 || layout.height > 65536)
      throw MovieError((sidecar.empty() ? path : sidecar) + ": unusable frame size " +
                       std::to_string(layout.width) + "x" + std::to_string(layout.height));
    info_.width = layout.width;
    info_.height = layout.height;
    info_.type = layout.type;
    info_.pixelSizeNm = layout.pixelSizeNm;
    info_.pixelSizeSource = layout.pixelSizeSource;
    file_.seekg(0, std::ios::end);
    const uint64_t bytes = uint64_t(file_.tellg());
    const uint64_t frameBytes = info_.FrameBytes();
    // Rounds down to whole frames: 450 bytes at 200 bytes a frame are 2 complete frames, with 50
    // bytes left that end inside frame 3.
    const uint64_t complete = bytes / frameBytes;
    if (sidecarFrames < 0) {  // no sidecar: the file size gives the frame count
      if (complete > uint64_t(INT32_MAX)) throw MovieError(path + ": too many frames");
      info_.frames = int(complete);
      if (bytes % frameBytes)
        info_.truncation = "the file ends " + std::to_string(bytes % frameBytes) +
                           " bytes into frame " + std::to_string(complete + 1);
    } else {
      const uint64_t expected = uint64_t(sidecarFrames) * frameBytes;
      // A file longer than described means the layout does not fit the data, so it is refused. A
      // shorter one is accepted with its complete frames and a truncation note: 450 bytes where 5
      // frames of 200 were promised give 2 frames.
      if (bytes > expected)
        throw MovieError(path + ": " + std::to_string(bytes) + " bytes, but " + sidecar +
                         " describes " + std::to_string(sidecarFrames) + " frames of " +
                         std::to_string(frameBytes) + " bytes (" + std::to_string(expected) + ")");
      info_.frames = int(complete);
      if (bytes < expected)
        info_.truncation = "the file holds " + std::to_string(complete) + " complete frames of the " +
                           std::to_string(sidecarFrames) + " that " + sidecar + " describes";
    }
    // Also catches a sidecar that states 0 frames for an empty file, which passes both comparisons
    // above.
    if (info_.frames == 0) throw MovieError(path + ": holds no complete frame");
  }

  const MovieInfo& Info() const override { return info_; }

  // `index` counts from 0, and `pixels` must have room for Info().FrameBytes() bytes. Values
  // arrive in the host's byte order.
  void ReadFrame(int index, void* pixels) override {
    if (index < 0 || index >= info_.frames)
      throw MovieError(path_ + ": frame " + std::to_string(index) + " does not exist");
    const size_t frameBytes = info_.FrameBytes();
    file_.seekg(std::streamoff(uint64_t(index) * frameBytes));
    file_.read(static_cast<char*>(pixels), std::streamsize(frameBytes));
    if (size_t(file_.gcount()) != frameBytes) {
      // A short read leaves the stream's fail bit set, which would make every later seek and read
      // fail, so it is cleared before throwing and other frames stay readable.
      file_.clear();
      throw MovieError(path_ + ": cannot read frame " + std::to_string(index + 1));
    }
    if (swap_) SwapBytes(static_cast<uint8_t*>(pixels), size_t(info_.width) * info_.height,
                         BytesPerPixel(info_.type));
  }

 private:
  std::string path_;
  std::ifstream file_;
  bool swap_;
  MovieInfo info_;
};

}  // namespace

std::string RawSidecarPath(const std::string& rawPath) { return WithExtension(rawPath, ".yaml"); }

// A sidecar takes precedence over the caller's layout, which is then only compared by width,
// height and type; byte order and pixel size come from the sidecar. Without a sidecar the caller's
// layout is required.
std::unique_ptr<MovieReader> OpenRawMovie(const std::string& path, const RawLayout* layout) {
  const std::string sidecar = RawSidecarPath(path);
  NoteInput(path);
  if (FileExists(sidecar)) {
    NoteInput(sidecar);
    int frames = 0;
    RawLayout described = ReadSidecar(sidecar, frames);
    if (layout && (layout->width != described.width || layout->height != described.height ||
                   layout->type != described.type))
      throw MovieError(sidecar + ": disagrees with the --width/--height/--dtype given");
    return std::make_unique<RawMovieReader>(path, described, frames, sidecar);
  }
  if (!layout)
    throw MovieError(path + ": no sidecar " + sidecar +
                     "; give the frame layout with --width, --height and --dtype");
  // The -1 makes the constructor derive the frame count from the file size.
  return std::make_unique<RawMovieReader>(path, *layout, -1, "");
}

}  // namespace pinpoint::cli
