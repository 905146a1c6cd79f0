#pragma once
// The pages of one TIFF file (classic or BigTIFF) through libtiff: every page is checked when the
// file is opened (one frame size and pixel type, pixel data inside the file), and read on demand.
// A file whose last page is cut off, or whose page chain breaks, keeps its complete pages and says
// what was cut (Truncation()). A file still being written is taken up where its scan ended
// (Extend): the link field of the last complete page's directory is read again, and only the pages
// written since are scanned, so following a movie costs the same for every new page however long
// the file already is. What the first page records about the movie (its description, the
// camera software's per-page metadata, the resolution) is kept for the metadata readers.

#include <cstdint>
#include <string>
#include <vector>

#include "io/MovieReader.h"

typedef struct tiff TIFF;

namespace pinpoint::cli {

// Micro-Manager's per-page metadata tag (a JSON object as ASCII).
constexpr uint32_t kMicroManagerTag = 51123;

struct TiffPageTags {
  std::string description;   // ImageDescription of the first page ("" when none)
  std::string cameraJson;    // the first page's Micro-Manager metadata ("" when none)
  float xResolution = 0, yResolution = 0;  // pixels per resolution unit (0 when absent)
  uint16_t resolutionUnit = 0;
};

class TiffPages {
 public:
  explicit TiffPages(const std::string& path);  // throws MovieError naming the file
  // A second handle on the file `scanned` has checked, for reading its pages on another thread
  // (a libtiff handle is used by one thread at a time); the pages are not scanned again.
  struct SecondHandle {};
  TiffPages(const TiffPages& scanned, SecondHandle);
  ~TiffPages();
  TiffPages(const TiffPages&) = delete;
  TiffPages& operator=(const TiffPages&) = delete;

  const std::string& Path() const { return path_; }
  int Pages() const { return pages_; }
  int Width() const { return layout_.width; }
  int Height() const { return layout_.height; }
  PixelType Type() const { return layout_.type; }
  const std::string& Truncation() const { return truncation_; }
  const TiffPageTags& FirstPageTags() const { return tags_; }
  // The Micro-Manager ChannelIndex / PositionIndex of each page (-1 where the page has none).
  const std::vector<int>& PageChannels() const { return pageChannels_; }
  const std::vector<int>& PagePositions() const { return pagePositions_; }

  void ReadPage(int page, void* pixels);  // FrameBytes of the page's layout

  // Scans the pages written after the last complete one; returns how many became complete. A page
  // that is not yet whole (its directory or pixels past the end of the file, a directory that
  // cannot be read yet, a size or type that differs) is not counted and is said by Truncation()
  // until a later call finds it complete; the pages before stay readable.
  int Extend();
  // Whether the file's header still points at the first page this handle read (a writer that
  // rewrites the file from its start makes it a new file, to be opened again).
  bool SameFirstPage() const;
  // A second handle takes the pages its file's scanning handle found since (after its Extend).
  void TakePagesOf(const TiffPages& scanned);

 private:
  [[noreturn]] void Fail(const std::string& what) const;
  void ScanPages();
  void ScanFrom(int page, uint64_t fileSize, bool growing);
  void ReadHeader();
  // The file's unsigned integer of `bytes` bytes at `offset` in its byte order; false past the end.
  bool ReadNumber(uint64_t offset, int bytes, uint64_t& value) const;
  uint64_t LinkFieldOf(uint64_t ifdOffset) const;  // 0 when the directory cannot be read
  MovieInfo ReadPageLayout(int page) const;
  void CheckDeclaredSize(int page, const MovieInfo& info, uint64_t fileSize) const;
  bool PageDataInside(uint64_t fileSize) const;
  void ReadFirstPageTags();
  void NotePageIndices();
  void SelectPage(int page);
  void ReadStrips(int page, uint8_t* out);
  void ReadTiles(int page, uint8_t* out);

  std::string path_;
  std::string lastError_;  // filled by libtiff's error handler
  TIFF* tif_ = nullptr;
  MovieInfo layout_;
  int pages_ = 0;
  std::string truncation_;
  TiffPageTags tags_;
  std::vector<int> pageChannels_, pagePositions_;
  int currentPage_ = -1;
  bool bigTiff_ = false, bigEndian_ = false;
  uint64_t firstIfd_ = 0;
  // Where each complete page's directory starts (random access without walking the chain), and
  // where the last one's link to the next directory is stored.
  std::vector<uint64_t> ifdOffsets_;
  uint64_t nextLink_ = 0;
  // Pages 0 ... known_ - 1 are those whose directories libtiff's handle has read along the chain.
  int known_ = 0;
};

// Whether a string holds this JSON key with a number value; a key lookup, enough for the flat
// metadata objects camera software writes. Returns the number in `value`.
bool JsonNumber(const std::string& json, const std::string& key, double& value);

}  // namespace pinpoint::cli
