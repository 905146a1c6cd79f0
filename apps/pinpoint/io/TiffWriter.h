#pragma once
// 16-bit TIFF stacks written page by page (the simulator's movies, rendered images), through an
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
  TiffWriter(const std::string& path, int width, int height, uint64_t expectedPages);
  ~TiffWriter();
  void WritePage(const uint16_t* pixels);  // width x height, row-major
  void Close();                             // finishes and renames into place

 private:
  std::string path_;
  AtomicFile file_;
  TIFF* tif_ = nullptr;
  int width_, height_;
};

}  // namespace pinpoint::cli
