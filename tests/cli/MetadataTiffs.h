#pragma once
// Small TIFF movies carrying the metadata microscopes write (an ImageDescription, Micro-Manager's
// per-page JSON tag, a resolution), each page filled with its own value so a frame shows which
// page it was read from: pixel (x, y) of page p is p * 100 + x + y.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "io/MovieReader.h"

namespace pinpoint::cli::testing {

inline uint16_t PagePixel(int page, int x, int y) { return uint16_t(page * 100 + x + y); }

struct TiffPagesLayout {
  int width = 6, height = 5, pages = 3;
  int firstPage = 0;                       // the value of the file's first page
  std::string description;                 // on the first page
  std::vector<std::string> cameraJson;     // per page (Micro-Manager tag), empty: none
  float resolution = 0;                    // X and Y resolution, pixels per unit (0: none)
};

// libtiff forgets merged tags with every new page; an extender adds Micro-Manager's to each.
inline void AddCameraTag(TIFF* tif);
inline TIFFExtendProc previousExtender = nullptr;
inline void AddCameraTag(TIFF* tif) {
  static const TIFFFieldInfo kCameraTag[] = {
      {51123, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("MicroManagerMetadata")}};
  TIFFMergeFieldInfo(tif, kCameraTag, 1);
  if (previousExtender) previousExtender(tif);
}
inline void RegisterCameraTag() {
  static const bool registered = (previousExtender = TIFFSetTagExtender(AddCameraTag), true);
  (void)registered;
}

inline void WriteMetadataTiff(const std::string& path, const TiffPagesLayout& layout, const char* mode = "w") {
  RegisterCameraTag();  // before the first page is set up
  TIFF* tif = TIFFOpen(path.c_str(), mode);
  ASSERT_NE(tif, nullptr);
  std::vector<uint16_t> pixels(size_t(layout.width) * layout.height);
  for (int p = 0; p < layout.pages; ++p) {
    for (int y = 0; y < layout.height; ++y)
      for (int x = 0; x < layout.width; ++x) pixels[size_t(y) * layout.width + x] = PagePixel(layout.firstPage + p, x, y);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(layout.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(layout.height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(16));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_MINISBLACK));
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(layout.height));
    if (p == 0 && !layout.description.empty()) TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, layout.description.c_str());
    if (size_t(p) < layout.cameraJson.size()) TIFFSetField(tif, 51123, layout.cameraJson[size_t(p)].c_str());
    if (layout.resolution > 0) {
      TIFFSetField(tif, TIFFTAG_XRESOLUTION, layout.resolution);
      TIFFSetField(tif, TIFFTAG_YRESOLUTION, layout.resolution);
      TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, uint16_t(RESUNIT_NONE));
    }
    TIFFWriteEncodedStrip(tif, 0, pixels.data(), tmsize_t(pixels.size() * 2));
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
}

// The page each frame of the movie was read from (its first pixel / 100).
inline std::vector<int> FramePages(MovieReader& movie) {
  std::vector<int> pages;
  std::vector<uint16_t> pixels(size_t(movie.Info().width) * movie.Info().height);
  for (int f = 0; f < movie.Info().frames; ++f) {
    movie.ReadFrame(f, pixels.data());
    pages.push_back(pixels[0] / 100);
    EXPECT_EQ(pixels.back(), PagePixel(pages.back(), movie.Info().width - 1, movie.Info().height - 1));
  }
  return pages;
}

// OME-XML with one Image per entry of `pixels` (the attributes and content of its Pixels element).
inline std::string OmeXml(const std::vector<std::string>& pixels) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<OME xmlns=\"http://www.openmicroscopy.org/Schemas/OME/2016-06\" UUID=\"urn:uuid:0\">";
  for (size_t i = 0; i < pixels.size(); ++i)
    xml += "<Image ID=\"Image:" + std::to_string(i) + "\"><Pixels ID=\"Pixels:" + std::to_string(i) + "\" " +
           pixels[i] + "</Pixels></Image>";
  return xml + "</OME>";
}

}  // namespace pinpoint::cli::testing
