#pragma once
// The pages of one TIFF file (classic or BigTIFF) through libtiff: every page is checked when the
// file is opened (one frame size and pixel type, pixel data inside the file), and read on demand.
// A file whose last page is cut off, or whose page chain breaks, keeps its complete pages and says
// what was cut (Truncation()). What the first page records about the movie (its description, the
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

 private:
  [[noreturn]] void Fail(const std::string& what) const;
  void ScanPages();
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
};

// Whether a string holds this JSON key with a number value; a key lookup, enough for the flat
// metadata objects camera software writes. Returns the number in `value`.
bool JsonNumber(const std::string& json, const std::string& key, double& value);

}  // namespace pinpoint::cli
