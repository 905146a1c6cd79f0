/*
 * Writes a stack of 16-bit pages to the temporary path of an AtomicFile. The constructor fixes the
 * format for the whole file, WritePage appends one directory per call, and Close, called once
 * after the last page, commits the result.
 */
#include "io/TiffWriter.h"

#include <tiffio.h>

#include <stdexcept>

namespace pinpoint::cli {

TiffWriter::TiffWriter(const std::string& path, int width, int height, uint64_t expectedPages,
                       int samplesPerPixel)
    : path_(path), file_(path), width_(width), height_(height), samples_(samplesPerPixel) {
  if (samples_ != 1 && samples_ != 3) throw std::invalid_argument("a TIFF page has 1 or 3 samples per pixel");
  const uint64_t bytes = uint64_t(width) * uint64_t(height) * 2 * uint64_t(samples_) * expectedPages;
  // 512 x 512 grey pages take 524288 bytes each, so 7680 of them (4026531840 bytes) stay classic
  // and 7681 become BigTIFF.
  const bool big = bytes > (uint64_t(1) << 32) - (uint64_t(1) << 28);  // headroom for the IFDs
  tif_ = TIFFOpen(file_.TempPath().c_str(), big ? "w8" : "w");
  if (!tif_) throw std::runtime_error(path + ": cannot create a TIFF file");
}

TiffWriter::~TiffWriter() {
  if (tif_) TIFFClose(tif_);
}

void TiffWriter::WritePage(const uint16_t* pixels) {
  // TIFFWriteDirectory leaves an empty directory behind, so the tags are set again for each page.
  TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, uint32_t(width_));
  TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, uint32_t(height_));
  TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, uint16_t(16));
  TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, uint16_t(samples_));
  TIFFSetField(tif_, TIFFTAG_SAMPLEFORMAT, uint16_t(SAMPLEFORMAT_UINT));
  TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC, uint16_t(samples_ == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
  TIFFSetField(tif_, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
  TIFFSetField(tif_, TIFFTAG_ROWSPERSTRIP, uint32_t(height_));
  const tmsize_t bytes = tmsize_t(width_) * height_ * samples_ * 2;
  if (TIFFWriteEncodedStrip(tif_, 0, const_cast<uint16_t*>(pixels), bytes) != bytes ||
      !TIFFWriteDirectory(tif_))
    throw std::runtime_error(path_ + ": cannot write");
}

void TiffWriter::Close() {
  TIFF* tif = tif_;
  // Cleared first so that the destructor does not close the handle a second time if Commit throws.
  tif_ = nullptr;
  // Flushes what libtiff still holds, so it must precede Commit.
  TIFFClose(tif);
  file_.Commit();
}

}  // namespace pinpoint::cli
