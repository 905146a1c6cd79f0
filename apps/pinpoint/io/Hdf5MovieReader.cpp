// HDF5 movies, read one frame at a time through hyperslabs (never the whole dataset): a dataset
// named with --dataset, 3D (frames, height, width) or 2D (one frame), or without it Imaris'
// layout, DataSet/ResolutionLevel 0/TimePoint T/Channel C/Data (z, y, x, padded to its chunks;
// the image's size in DataSetInfo/Image X, Y, Z), whose planes of every time point are the frames.
// Pixels are 8/16-bit unsigned or 32-bit float as stored; other numeric types are converted to
// float32 by HDF5.
#include <hdf5.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "io/MovieReader.h"
#include "io/Paths.h"
#include "io/ProtectedInputs.h"

namespace pinpoint::cli {
namespace {

// Owns one HDF5 identifier together with the function that closes it. A negative id, which is also
// what a failed open returns, means there is nothing to close, so callers test id after
// construction. Moving leaves -1 in the source, so a vector of handles can grow without closing an
// object twice.
struct Handle {
  hid_t id;
  herr_t (*close)(hid_t);
  Handle(hid_t i, herr_t (*c)(hid_t)) : id(i), close(c) {}
  Handle(Handle&& o) noexcept : id(o.id), close(o.close) { o.id = -1; }
  Handle(const Handle&) = delete;
  ~Handle() {
    if (id >= 0) close(id);
  }
};

// H5Lexists reports an error, not a plain no, when a group before the last name is missing, so
// each prefix is tested in turn: for "/DataSet/ResolutionLevel 0" first "/DataSet", then the whole
// path. The search starts at 1 to step over a leading slash.
bool LinkExists(hid_t file, const std::string& path) {
  // Every link on the way must exist before the next is asked for.
  for (size_t at = path.find('/', 1); ; at = path.find('/', at + 1)) {
    const std::string part = path.substr(0, at);
    if (!part.empty() && H5Lexists(file, part.c_str(), H5P_DEFAULT) <= 0) return false;
    if (at == std::string::npos) return true;
  }
}

// A string attribute, stored as one fixed-length string or as an array of characters (Imaris).
bool StringAttribute(hid_t object, const char* name, std::string& value) {
  if (H5Aexists(object, name) <= 0) return false;
  Handle attribute(H5Aopen(object, name, H5P_DEFAULT), H5Aclose);
  Handle type(H5Aget_type(attribute.id), H5Tclose);
  if (H5Tget_class(type.id) != H5T_STRING || H5Tis_variable_str(type.id) > 0) return false;
  Handle space(H5Aget_space(attribute.id), H5Sclose);
  const hssize_t count = H5Sget_simple_extent_npoints(space.id);
  const size_t size = H5Tget_size(type.id);
  // The product is formed in double so that a huge count or size in a damaged file cannot wrap
  // round and pass the 4096-byte limit.
  if (count < 1 || size < 1 || double(count) * double(size) > 4096) return false;
  std::vector<char> text(size_t(count) * size + 1, '\0');
  Handle memory(H5Tcopy(H5T_C_S1), H5Tclose);
  // The memory string has the file's element size and null padding. With H5T_C_S1's default null
  // termination the last byte of each element would be given up to the terminator, which for
  // one-character elements is the whole text.
  H5Tset_size(memory.id, size);
  H5Tset_strpad(memory.id, H5T_STR_NULLPAD);
  if (H5Aread(attribute.id, memory.id, text.data()) < 0) return false;
  value.clear();
  // Padding nulls are dropped wherever they stand, so both storage forms give the same text: three
  // elements '5', '1', '2' become "512".
  for (char c : text)
    if (c) value += c;
  return true;
}

// Parses the leading number of the text and ignores what follows it. Returns false when there is
// no number or it is not finite; value may have been overwritten by then.
bool NumberAttribute(hid_t object, const char* name, double& value) {
  std::string text;
  if (!StringAttribute(object, name, text)) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end != text.c_str() && std::isfinite(value);
}

// Construction does all the layout work: it opens the datasets, settles size and pixel type, and
// fills planes_ with one entry per frame in playing order. ReadFrame then only looks up its entry
// and reads that rectangle, whichever layout the file has.
class Hdf5MovieReader : public MovieReader {
 public:
  Hdf5MovieReader(const std::string& path, const MovieOptions& options)
      : path_(path), file_(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose) {
    if (file_.id < 0) Fail("cannot open as HDF5 (not an HDF5 file, or damaged or cut short)");
    // A named dataset wins even when the file also has the Imaris layout.
    if (!options.dataset.empty()) OpenPlain(options);
    else if (LinkExists(file_.id, "/DataSet/ResolutionLevel 0")) OpenImaris(options);
    else
      Fail("is not in the Imaris layout (DataSet/ResolutionLevel 0/...); name the movie's dataset with --dataset");
    if (info_.frames == 0) Fail("holds no frame");
  }

  const MovieInfo& Info() const override { return info_; }

  // Index counts from 0. The caller's buffer must hold width x height pixels of info_.type, since
  // HDF5 converts to memoryType_ and writes the rows without gaps.
  void ReadFrame(int index, void* pixels) override {
    if (index < 0 || index >= info_.frames) Fail("frame " + std::to_string(index) + " does not exist");
    const Plane& plane = planes_[size_t(index)];
    Handle space(H5Dget_space(plane.dataset), H5Sclose);
    // The frame's rows and columns at (leading index, 0, 0) of the dataset.
    std::vector<hsize_t> start(size_t(rank_), 0), count(size_t(rank_), 1);
    // For frame 5 of a 3D dataset, start is {5, 0, 0} and count {1, height, width}; a 2D dataset
    // keeps {0, 0} and {height, width}. Because count comes from info_ and not from the dataset's
    // extents, padding at the right and bottom of Imaris blocks is left out.
    if (rank_ == 3) start[0] = hsize_t(plane.index);
    count[size_t(rank_ - 2)] = hsize_t(info_.height);
    count[size_t(rank_ - 1)] = hsize_t(info_.width);
    const hsize_t frame[2] = {hsize_t(info_.height), hsize_t(info_.width)};
    Handle memory(H5Screate_simple(2, frame, nullptr), H5Sclose);
    if (H5Sselect_hyperslab(space.id, H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr) < 0 ||
        H5Dread(plane.dataset, memoryType_, memory.id, space.id, H5P_DEFAULT, pixels) < 0)
      Fail("cannot read frame " + std::to_string(index + 1) + " (the file is damaged)");
  }

 private:
  // Where one frame lies. Many planes share a dataset: with 3 z planes per time point, frame 7 is
  // plane 1 of time point 2.
  struct Plane {
    hid_t dataset;  // owned by datasets_
    int index;      // along the leading dimension
  };

  [[noreturn]] void Fail(const std::string& what) const { throw MovieError(path_ + ": " + what); }

  // The returned id stays valid for the reader's lifetime, because datasets_ keeps the handle and
  // growing the vector moves handles without closing them.
  hid_t OpenDataset(const std::string& name) {
    if (!LinkExists(file_.id, name)) Fail("has no dataset '" + name + "'");
    hid_t id = H5Dopen2(file_.id, name.c_str(), H5P_DEFAULT);
    if (id < 0) Fail("'" + name + "' is not a dataset");
    datasets_.emplace_back(id, H5Dclose);
    return id;
  }

  // The dataset's pixel type and its dimensions (rank 2 or 3).
  std::vector<hsize_t> Describe(hid_t dataset, const std::string& name) {
    Handle type(H5Dget_type(dataset), H5Tclose);
    const H5T_class_t kind = H5Tget_class(type.id);
    const size_t size = H5Tget_size(type.id);
    const bool isUnsigned = kind == H5T_INTEGER && H5Tget_sign(type.id) == H5T_SGN_NONE;
    PixelType pixelType;
    // Signed integers, wider integers and all floating types end as Float32, which is exact for
    // integers only up to 16777216 in magnitude; 16777217 reads as 16777216.
    if (isUnsigned && size == 1) pixelType = PixelType::UInt8, memoryType_ = H5T_NATIVE_UINT8;
    else if (isUnsigned && size == 2) pixelType = PixelType::UInt16, memoryType_ = H5T_NATIVE_UINT16;
    else if (kind == H5T_INTEGER || kind == H5T_FLOAT) pixelType = PixelType::Float32, memoryType_ = H5T_NATIVE_FLOAT;
    else Fail("'" + name + "' does not hold numbers");
    Handle space(H5Dget_space(dataset), H5Sclose);
    const int rank = H5Sget_simple_extent_ndims(space.id);
    if (rank != 2 && rank != 3)
      Fail("'" + name + "' has " + std::to_string(rank) + " dimensions; a movie is (frames, height, width) or one (height, width) frame");
    std::vector<hsize_t> dims(static_cast<size_t>(rank));
    H5Sget_simple_extent_dims(space.id, dims.data(), nullptr);
    if (!planes_.empty() && (pixelType != info_.type || rank != rank_))
      Fail("'" + name + "' differs in type or shape from the movie's first dataset");
    info_.type = pixelType;
    rank_ = rank;
    return dims;
  }

  void SetSize(hsize_t width, hsize_t height, const std::string& name) {
    // The upper bound also keeps the conversions to int below within range.
    if (width < 1 || height < 1 || width > 65536 || height > 65536)
      Fail("'" + name + "' has an unusable frame size " + std::to_string(width) + "x" + std::to_string(height));
    info_.width = int(width), info_.height = int(height);
  }

  void OpenPlain(const MovieOptions& options) {
    const hid_t dataset = OpenDataset(options.dataset);
    const std::vector<hsize_t> dims = Describe(dataset, options.dataset);
    SetSize(dims[size_t(rank_ - 1)], dims[size_t(rank_ - 2)], options.dataset);
    const hsize_t frames = rank_ == 3 ? dims[0] : 1;
    // Checked before the loop, so that every index fits an int and no huge list is built first.
    if (frames > hsize_t(INT32_MAX)) Fail("'" + options.dataset + "' has too many frames");
    for (hsize_t f = 0; f < frames; ++f) planes_.push_back({dataset, int(f)});
    info_.frames = int(frames);
    // The voxel size some writers record beside the data, (z,) y, x in micrometres.
    if (H5Aexists(dataset, "element_size_um") > 0) {
      Handle attribute(H5Aopen(dataset, "element_size_um", H5P_DEFAULT), H5Aclose);
      Handle space(H5Aget_space(attribute.id), H5Sclose);
      const hssize_t n = H5Sget_simple_extent_npoints(space.id);
      std::vector<double> sizes(size_t(std::max<hssize_t>(n, 0)));
      // The last element is x in both the two- and three-element forms, and it alone sets the
      // pixel size: 0.1 micrometres becomes 100 nm. An attribute that does not qualify is ignored,
      // and the movie still opens.
      if (n >= 2 && n <= 3 && H5Aread(attribute.id, H5T_NATIVE_DOUBLE, sizes.data()) >= 0 && sizes.back() > 0 &&
          std::isfinite(sizes.back()))
        SetPixelSize(sizes.back() * 1e3, options.dataset + " element_size_um");
    }
  }

  void SetPixelSize(double nm, const std::string& key) {
    info_.pixelSizeNm = float(nm);
    info_.pixelSizeSource = path_ + ": " + key;
  }

  void OpenImaris(const MovieOptions& options) {
    const std::string level = "/DataSet/ResolutionLevel 0";
    auto channelData = [&](int t, int c) {
      return level + "/TimePoint " + std::to_string(t) + "/Channel " + std::to_string(c) + "/Data";
    };
    // Channels are counted at the first time point and must be numbered without gaps: with Channel
    // 0, 1 and 3 the count is 2.
    int channels = 0;
    while (LinkExists(file_.id, level + "/TimePoint 0/Channel " + std::to_string(channels))) ++channels;
    info_.channels = channels;
    if (channels == 0) Fail("has no TimePoint 0/Channel 0 under " + level);
    if (options.channel < 0 || options.channel >= info_.channels)
      Fail("channel " + std::to_string(options.channel) + " does not exist: the movie has " +
           std::to_string(info_.channels) + " channel" + (info_.channels == 1 ? "" : "s"));
    info_.channel = options.channel;
    // The image's size, where the file records it (the datasets are padded to whole chunks).
    double x = 0, y = 0, z = 0, extMin = 0, extMax = 0;
    bool sized = false;
    if (LinkExists(file_.id, "/DataSetInfo/Image")) {
      Handle image(H5Oopen(file_.id, "/DataSetInfo/Image", H5P_DEFAULT), H5Oclose);
      // If a later attribute is missing, x or y may already be set, but sized stays false and the
      // loop below replaces all three.
      sized = NumberAttribute(image.id, "X", x) && NumberAttribute(image.id, "Y", y) && NumberAttribute(image.id, "Z", z);
      // The extent along x divided by the voxels along x, in micrometres: 0 to 51.2 over 512
      // voxels gives 0.1, stored as 100 nm. Requiring x >= 1 rules out a division by zero.
      if (sized && NumberAttribute(image.id, "ExtMin0", extMin) && NumberAttribute(image.id, "ExtMax0", extMax) &&
          extMax > extMin && x >= 1)
        SetPixelSize((extMax - extMin) / x * 1e3, "DataSetInfo/Image ExtMin0, ExtMax0 and X");
    }
    // The first time point without the chosen channel's data ends the movie, even if
    // higher-numbered ones follow.
    for (int t = 0; LinkExists(file_.id, channelData(t, options.channel)); ++t) {
      const std::string name = channelData(t, options.channel);
      const hid_t dataset = OpenDataset(name);
      const std::vector<hsize_t> dims = Describe(dataset, name);
      if (rank_ != 3) Fail("'" + name + "' is not a (z, y, x) block");
      // Without recorded sizes the dataset's own extents are used, so any padding counts as image.
      if (!sized) x = double(dims[2]), y = double(dims[1]), z = double(dims[0]);
      if (x > double(dims[2]) || y > double(dims[1]) || z > double(dims[0]) || z < 1)
        Fail("DataSetInfo/Image gives " + std::to_string(int(x)) + "x" + std::to_string(int(y)) + "x" +
             std::to_string(int(z)) + " voxels, more than '" + name + "' holds");
      if (t == 0) SetSize(hsize_t(x), hsize_t(y), name);
      for (int plane = 0; plane < int(z); ++plane) planes_.push_back({dataset, plane});
      if (planes_.size() > size_t(INT32_MAX)) Fail("has too many frames");
    }
    info_.frames = int(planes_.size());
  }

  std::string path_;
  Handle file_;
  // Declared after file_ and therefore destroyed before it, so the datasets close before their
  // file, also when the constructor throws.
  std::vector<Handle> datasets_;
  std::vector<Plane> planes_;
  hid_t memoryType_ = H5T_NATIVE_UINT16;
  int rank_ = 3;
  MovieInfo info_;
};

}  // namespace

// A known extension decides without opening the file, so a wrongly named one is reported by the
// reader's constructor. Otherwise the HDF5 signature must be the first 8 bytes; a file that is
// shorter or cannot be opened gives false.
bool IsHdf5Movie(const std::string& path) {
  const std::string ext = LowerExtension(path);
  if (ext == "h5" || ext == "hdf5" || ext == "ims" || ext == "he5") return true;
  unsigned char head[8] = {};
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  const size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  return got == sizeof head && std::memcmp(head, "\x89HDF\r\n\x1a\n", 8) == 0;
}

std::unique_ptr<MovieReader> OpenHdf5Movie(const std::string& path, const MovieOptions& options) {
  // Turns off HDF5's own printing of its error stack; failures reach the user as MovieError
  // instead. The setting belongs to the library's default stack, so it outlasts this call and
  // affects other HDF5 use too.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  NoteInput(path);
  return std::make_unique<Hdf5MovieReader>(path, options);
}

}  // namespace pinpoint::cli
