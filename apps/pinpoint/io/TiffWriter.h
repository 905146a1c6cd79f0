#pragma once
// 16-bit TIFF stacks written page by page (the simulator's movies, rendered grey or RGB images), through an
// AtomicFile: the target appears only once the last page is written. Files that may pass 4 GB are
// written as BigTIFF.

#include <cstdint>
#include <memory>
#include <string>

#include "io/AtomicFile.h"

typedef struct tiff TIFF;

namespace pinpoint::cli {

class TiffWriter {
 public:
  // samplesPerPixel: 1 (grey) or 3 (RGB, interleaved).
  TiffWriter(const std::string& path, int width, int height, uint64_t expectedPages,
             int samplesPerPixel = 1);
  ~TiffWriter();
  void WritePage(const uint16_t* pixels);  // width x height x samplesPerPixel, row-major
  void Close();                             // finishes and renames into place

 private:
  std::string path_;
  AtomicFile file_;
  TIFF* tif_ = nullptr;
  int width_, height_, samples_;
};

}  // namespace pinpoint::cli
