#include "io/TiffPages.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "io/ProtectedInputs.h"

namespace pinpoint::cli {
namespace {

int OnTiffError(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  char text[512];
  vsnprintf(text, sizeof text, fmt, ap);
  *static_cast<std::string*>(user) = text;
  return 1;
}

int IgnoreTiffWarning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;  // OME-TIFF and camera software add private tags that libtiff warns about
}

// libtiff refuses single allocations above this (absurd tag values in a damaged file).
constexpr tmsize_t kMaxTiffAllocation = tmsize_t(1) << 30;
// A compressed page may declare a frame (or tile) of at most this many bytes, and at most
// kMaxExpansion times the file's size (with a floor, so small files of large, flat frames read).
// Real camera frames compress far less; anything beyond is a damaged or hostile header.
constexpr uint64_t kMaxCompressedFrameBytes = uint64_t(1) << 31;
constexpr uint64_t kMaxExpansion = 4096;
constexpr uint64_t kMinCompressedLimit = uint64_t(64) << 20;

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

std::string PageName(int page) { return "page " + std::to_string(page + 1); }

std::string Describe(const MovieInfo& info) {
  return std::to_string(info.width) + "x" + std::to_string(info.height) + " " + PixelTypeName(info.type);
}

// An ASCII tag that is not TIFF's own: libtiff reads it as an anonymous field with its count,
// unless the program registered the tag as a plain string.
std::string AnonymousAsciiTag(TIFF* tif, uint32_t tag) {
  const TIFFField* field = TIFFFindField(tif, tag, TIFF_ANY);
  if (!field) return "";
  const char* text = nullptr;
  if (!TIFFFieldPassCount(field)) return TIFFGetField(tif, tag, &text) && text ? text : "";
  uint32_t count = 0;
  if (!TIFFGetField(tif, tag, &count, &text) || !text) return "";
  return std::string(text, strnlen(text, count));
}

int JsonIndex(const std::string& json, const char* key) {
  double value = 0;
  return JsonNumber(json, key, value) && value >= 0 && value < 1e9 ? int(value) : -1;
}

}  // namespace

bool JsonNumber(const std::string& json, const std::string& key, double& value) {
  const std::string quoted = "\"" + key + "\"";
  for (size_t at = json.find(quoted); at != std::string::npos; at = json.find(quoted, at + 1)) {
    size_t p = at + quoted.size();
    while (p < json.size() && std::isspace(static_cast<unsigned char>(json[p]))) ++p;
    if (p >= json.size() || json[p] != ':') continue;  // the key's text inside a value
    ++p;
    while (p < json.size() && (std::isspace(static_cast<unsigned char>(json[p])) || json[p] == '"')) ++p;
    const char* start = json.c_str() + p;
    char* end = nullptr;
    value = std::strtod(start, &end);
    return end != start;
  }
  return false;
}

TiffPages::TiffPages(const std::string& path) : path_(path) {
  NoteInput(path);
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, OnTiffError, &lastError_);
  TIFFOpenOptionsSetWarningHandlerExtR(options, IgnoreTiffWarning, nullptr);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxTiffAllocation);
  // "m": the file is read, not mapped; a mapped movie's pages stay resident in the process once
  // read, so its memory would grow with the movie's length.
  tif_ = TIFFOpenExt(path.c_str(), "rm", options);
  TIFFOpenOptionsFree(options);
  if (!tif_) Fail("cannot open as TIFF");
  try {
    ReadFirstPageTags();
    ScanPages();
  } catch (...) {
    TIFFClose(tif_);
    throw;
  }
}

TiffPages::TiffPages(const TiffPages& scanned, SecondHandle)
    : path_(scanned.path_), layout_(scanned.layout_), pages_(scanned.pages_), truncation_(scanned.truncation_),
      tags_(scanned.tags_), pageChannels_(scanned.pageChannels_), pagePositions_(scanned.pagePositions_),
      bigTiff_(scanned.bigTiff_), bigEndian_(scanned.bigEndian_), firstIfd_(scanned.firstIfd_),
      ifdOffsets_(scanned.ifdOffsets_), nextLink_(scanned.nextLink_) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, OnTiffError, &lastError_);
  TIFFOpenOptionsSetWarningHandlerExtR(options, IgnoreTiffWarning, nullptr);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxTiffAllocation);
  tif_ = TIFFOpenExt(path_.c_str(), "rm", options);
  TIFFOpenOptionsFree(options);
  if (!tif_) Fail("cannot open as TIFF again");
  currentPage_ = 0;
  known_ = 1;
}

TiffPages::~TiffPages() { TIFFClose(tif_); }

void TiffPages::Fail(const std::string& what) const {
  std::string text = path_ + ": " + what;
  if (!lastError_.empty()) text += " (" + lastError_ + ")";
  throw MovieError(text);
}

void TiffPages::ReadFirstPageTags() {
  const char* description = nullptr;
  if (TIFFGetField(tif_, TIFFTAG_IMAGEDESCRIPTION, &description) && description) tags_.description = description;
  tags_.cameraJson = AnonymousAsciiTag(tif_, kMicroManagerTag);
  float resolution = 0;
  if (TIFFGetField(tif_, TIFFTAG_XRESOLUTION, &resolution)) tags_.xResolution = resolution;
  if (TIFFGetField(tif_, TIFFTAG_YRESOLUTION, &resolution)) tags_.yResolution = resolution;
  TIFFGetFieldDefaulted(tif_, TIFFTAG_RESOLUTIONUNIT, &tags_.resolutionUnit);
}

void TiffPages::NotePageIndices() {
  const std::string json = AnonymousAsciiTag(tif_, kMicroManagerTag);
  pageChannels_.push_back(json.empty() ? -1 : JsonIndex(json, "ChannelIndex"));
  pagePositions_.push_back(json.empty() ? -1 : JsonIndex(json, "PositionIndex"));
}

// Walks every page once: the frame size and pixel type must agree on all pages, and the pixel
// data of every page must lie inside the file. A last page whose data runs past the end of the
// file is a truncated frame; anything else out of place is corruption.
void TiffPages::ScanPages() {
  ReadHeader();
  ScanFrom(0, FileSize(path_), false);
  if (pages_ == 0) Fail("holds no complete page" + (truncation_.empty() ? "" : " (" + truncation_ + ")"));
}

// Scans from the directory the handle is on, which is page `page`. Growing (pages after those a
// scan already took): what is out of place is not refused but held as the truncation, since a
// writer may not have finished the page yet.
void TiffPages::ScanFrom(int page, uint64_t fileSize, bool growing) {
  truncation_.clear();
  while (true) {
    try {
      MovieInfo pageInfo = ReadPageLayout(page);
      if (page == 0) layout_ = pageInfo;
      else if (pageInfo.width != layout_.width || pageInfo.height != layout_.height || pageInfo.type != layout_.type)
        Fail(PageName(page) + " is " + Describe(pageInfo) + " but page 1 is " + Describe(layout_));
      CheckDeclaredSize(page, pageInfo, fileSize);
      if (!PageDataInside(fileSize)) {
        if (!growing && TIFFReadDirectory(tif_)) Fail(PageName(page) + " has pixel data outside the file");
        truncation_ = "the last page (frame " + std::to_string(page + 1) + ") is cut off at the end of the file";
        break;
      }
    } catch (const MovieError& e) {
      if (!growing) throw;
      truncation_ = std::string(e.what()).substr(path_.size() + 2);  // without the file's name
      break;
    }
    NotePageIndices();
    ifdOffsets_.push_back(TIFFCurrentDirOffset(tif_));
    if (++page == INT32_MAX) Fail("has too many pages");
    pages_ = page;
    lastError_.clear();
    if (!TIFFReadDirectory(tif_)) {
      // The end of the page chain, or a directory that cannot be read: a file cut short while
      // it was written. The pages before it are complete.
      if (!lastError_.empty())
        truncation_ = "the file ends or is damaged after page " + std::to_string(page) + " (" + lastError_ + ")";
      break;
    }
  }
  if (pages_ > 0) nextLink_ = LinkFieldOf(ifdOffsets_.back());
  known_ = pages_;
  lastError_.clear();
  currentPage_ = -1;
}

int TiffPages::Extend() {
  const int before = pages_;
  uint64_t next = 0;
  if (pages_ == 0 || nextLink_ == 0 || !ReadNumber(nextLink_, bigTiff_ ? 8 : 4, next) || next == 0) return 0;
  const uint64_t fileSize = FileSize(path_);
  const std::string after = "the file ends after page " + std::to_string(pages_);
  if (next >= fileSize) {
    truncation_ = after + ": its next page lies past the end";
    return 0;
  }
  lastError_.clear();
  currentPage_ = -1;
  // The last complete page's directory is read again (libtiff knows its offset, so it is found
  // at once; a directory it does not know would send it along the whole chain), and with it the
  // link written since, which the next read follows.
  if (!TIFFSetSubDirectory(tif_, ifdOffsets_.back()) || !TIFFReadDirectory(tif_)) {
    truncation_ = after + ": its next page cannot be read yet" + (lastError_.empty() ? "" : " (" + lastError_ + ")");
    lastError_.clear();
    return 0;
  }
  ScanFrom(pages_, fileSize, true);
  known_ = pages_;
  return pages_ - before;
}

void TiffPages::ReadHeader() {
  unsigned char head[16] = {};
  std::FILE* file = std::fopen(path_.c_str(), "rb");
  const size_t got = file ? std::fread(head, 1, sizeof head, file) : 0;
  if (file) std::fclose(file);
  if (got < 8) Fail("has no TIFF header");
  bigEndian_ = head[0] == 'M';
  bigTiff_ = (bigEndian_ ? head[3] : head[2]) == 43;
  if (bigTiff_ && got < 16) Fail("has no BigTIFF header");
  firstIfd_ = 0;
  const int bytes = bigTiff_ ? 8 : 4, at = bigTiff_ ? 8 : 4;
  for (int i = 0; i < bytes; ++i)
    firstIfd_ |= uint64_t(head[at + (bigEndian_ ? i : bytes - 1 - i)]) << (8 * (bytes - 1 - i));
}

bool TiffPages::ReadNumber(uint64_t offset, int bytes, uint64_t& value) const {
  unsigned char raw[8] = {};
  std::FILE* file = std::fopen(path_.c_str(), "rb");
  if (!file) return false;
  const bool ok = fseeko(file, off_t(offset), SEEK_SET) == 0 && std::fread(raw, 1, size_t(bytes), file) == size_t(bytes);
  std::fclose(file);
  if (!ok) return false;
  value = 0;
  for (int i = 0; i < bytes; ++i) value |= uint64_t(raw[bigEndian_ ? i : bytes - 1 - i]) << (8 * (bytes - 1 - i));
  return true;
}

// A directory is its entry count, the entries and the link to the next directory.
uint64_t TiffPages::LinkFieldOf(uint64_t ifdOffset) const {
  uint64_t entries = 0;
  if (!ReadNumber(ifdOffset, bigTiff_ ? 8 : 2, entries)) return 0;
  return bigTiff_ ? ifdOffset + 8 + 20 * entries : ifdOffset + 2 + 12 * entries;
}

bool TiffPages::SameFirstPage() const {
  uint64_t first = 0;
  return ReadNumber(bigTiff_ ? 8 : 4, bigTiff_ ? 8 : 4, first) && first == firstIfd_;
}

MovieInfo TiffPages::ReadPageLayout(int page) const {
  uint32_t width = 0, height = 0;
  uint16_t bits = 0, samples = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
  if (!TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &height))
    Fail(PageName(page) + " has no image size");
  TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif_, TIFFTAG_PLANARCONFIG, &planar);
  if (width == 0 || height == 0 || width > 65536 || height > 65536)
    Fail(PageName(page) + " has an unusable size " + std::to_string(width) + "x" + std::to_string(height));
  if (samples != 1)
    Fail(PageName(page) + " has " + std::to_string(samples) +
         " samples per pixel; only single-channel movies are read");
  MovieInfo info;
  info.width = int(width);
  info.height = int(height);
  if (bits == 8 && format == SAMPLEFORMAT_UINT) info.type = PixelType::UInt8;
  else if (bits == 16 && format == SAMPLEFORMAT_UINT) info.type = PixelType::UInt16;
  else if (bits == 32 && format == SAMPLEFORMAT_IEEEFP) info.type = PixelType::Float32;
  else
    Fail(PageName(page) + " has " + std::to_string(bits) + "-bit " +
         (format == SAMPLEFORMAT_IEEEFP ? "float" : format == SAMPLEFORMAT_INT ? "signed" : "unsigned") +
         " pixels; only 8/16-bit unsigned and 32-bit float are read");
  return info;
}

// The frame (and tile) a page declares must fit the data it stores, checked before any frame is
// allocated: uncompressed pieces must hold every byte of it, compressed ones can expand only so
// far. Pages without piece tables are left to PageDataInside.
void TiffPages::CheckDeclaredSize(int page, const MovieInfo& info, uint64_t fileSize) const {
  const uint64_t* counts = nullptr;
  const bool tiled = TIFFIsTiled(tif_);
  const uint32_t pieces = tiled ? TIFFNumberOfTiles(tif_) : TIFFNumberOfStrips(tif_);
  if (!TIFFGetField(tif_, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) || !counts ||
      pieces == 0)
    return;
  uint64_t stored = 0;
  for (uint32_t i = 0; i < pieces; ++i) stored += counts[i];
  uint64_t decoded = info.FrameBytes();
  if (tiled) {
    uint32_t tileWidth = 0, tileHeight = 0;
    TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tif_, TIFFTAG_TILELENGTH, &tileHeight);
    decoded = std::max(decoded, uint64_t(pieces) * tileWidth * tileHeight * BytesPerPixel(info.type));
  }
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &compression);
  const std::string declared =
      PageName(page) + " declares " + Describe(info) + " pixels (" + std::to_string(decoded) + " bytes)";
  if (compression == COMPRESSION_NONE) {
    if (stored < decoded) Fail(declared + " but stores " + std::to_string(stored) + " bytes of uncompressed pixels");
    return;
  }
  const uint64_t limit = std::min(kMaxCompressedFrameBytes, std::max(kMinCompressedLimit, kMaxExpansion * fileSize));
  if (decoded > limit)
    Fail(declared + ", more than " + std::to_string(limit) + " bytes can come from " + std::to_string(stored) +
         " compressed bytes in a file of " + std::to_string(fileSize));
}

bool TiffPages::PageDataInside(uint64_t fileSize) const {
  const uint64_t* offsets = nullptr;
  const uint64_t* counts = nullptr;
  const bool tiled = TIFFIsTiled(tif_);
  const uint32_t pieces = tiled ? TIFFNumberOfTiles(tif_) : TIFFNumberOfStrips(tif_);
  if (!TIFFGetField(tif_, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) ||
      !TIFFGetField(tif_, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) || !offsets ||
      !counts || pieces == 0)
    return false;
  for (uint32_t i = 0; i < pieces; ++i)
    if (offsets[i] > fileSize || counts[i] > fileSize - offsets[i]) return false;
  return true;
}

void TiffPages::TakePagesOf(const TiffPages& scanned) {
  ifdOffsets_.insert(ifdOffsets_.end(), scanned.ifdOffsets_.begin() + pages_, scanned.ifdOffsets_.end());
  pages_ = scanned.pages_;
  nextLink_ = scanned.nextLink_;
  truncation_ = scanned.truncation_;
}

// The next page follows the chain. A page whose directory libtiff has seen is reached at its
// offset; one beyond is reached by following the chain on from the last page libtiff has seen
// (its directory read again, for a link written since): libtiff, given an offset it has not seen,
// walks the whole chain from the start to number it.
void TiffPages::SelectPage(int page) {
  if (page == currentPage_) return;
  if (page == currentPage_ + 1 && currentPage_ >= 0 && page < known_ && TIFFReadDirectory(tif_) &&
      TIFFCurrentDirOffset(tif_) == ifdOffsets_[size_t(page)]) {
    currentPage_ = page;
    return;
  }
  currentPage_ = -1;
  bool ok = true;
  if (page < known_) {
    ok = TIFFSetSubDirectory(tif_, ifdOffsets_[size_t(page)]);
  } else {
    ok = TIFFSetSubDirectory(tif_, ifdOffsets_[size_t(known_ - 1)]);
    for (int p = known_; ok && p <= page; ++p) {
      ok = TIFFReadDirectory(tif_) && TIFFCurrentDirOffset(tif_) == ifdOffsets_[size_t(p)];
      if (ok) known_ = p + 1;
    }
  }
  if (!ok) Fail("cannot read " + PageName(page));
  currentPage_ = page;
}

void TiffPages::ReadPage(int page, void* pixels) {
  if (page < 0 || page >= pages_) Fail(PageName(page) + " does not exist");
  SelectPage(page);
  auto* out = static_cast<uint8_t*>(pixels);
  if (TIFFIsTiled(tif_)) ReadTiles(page, out);
  else ReadStrips(page, out);
}

void TiffPages::ReadStrips(int page, uint8_t* out) {
  const size_t frameBytes = layout_.FrameBytes();
  size_t done = 0;
  const uint32_t strips = TIFFNumberOfStrips(tif_);
  for (uint32_t s = 0; s < strips && done < frameBytes; ++s) {
    const tmsize_t got = TIFFReadEncodedStrip(tif_, s, out + done, tmsize_t(frameBytes - done));
    if (got < 0) Fail("cannot decode " + PageName(page));
    done += size_t(got);
  }
  if (done != frameBytes) Fail(PageName(page) + " holds fewer pixels than its size says");
}

void TiffPages::ReadTiles(int page, uint8_t* out) {
  uint32_t tileWidth = 0, tileHeight = 0;
  TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &tileWidth);
  TIFFGetField(tif_, TIFFTAG_TILELENGTH, &tileHeight);
  if (tileWidth == 0 || tileHeight == 0 || tileWidth > 65536 || tileHeight > 65536)
    Fail(PageName(page) + " has an unusable tile size");
  const size_t pixelBytes = BytesPerPixel(layout_.type);
  std::vector<uint8_t> tile(size_t(tileWidth) * tileHeight * pixelBytes);
  for (uint32_t y0 = 0; y0 < uint32_t(layout_.height); y0 += tileHeight) {
    for (uint32_t x0 = 0; x0 < uint32_t(layout_.width); x0 += tileWidth) {
      const ttile_t index = TIFFComputeTile(tif_, x0, y0, 0, 0);
      if (TIFFReadEncodedTile(tif_, index, tile.data(), tmsize_t(tile.size())) < 0)
        Fail("cannot decode " + PageName(page));
      const uint32_t rows = std::min(tileHeight, uint32_t(layout_.height) - y0);
      const uint32_t cols = std::min(tileWidth, uint32_t(layout_.width) - x0);
      for (uint32_t r = 0; r < rows; ++r)
        std::memcpy(out + ((size_t(y0) + r) * layout_.width + x0) * pixelBytes,
                    tile.data() + size_t(r) * tileWidth * pixelBytes, cols * pixelBytes);
    }
  }
}

}  // namespace pinpoint::cli
