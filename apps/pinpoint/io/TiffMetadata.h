#pragma once
// What a TIFF movie's first page says about the movie, in the forms microscopes write it:
//  - OME-XML in the ImageDescription: one Image per stage position, its Pixels with DimensionOrder,
//    SizeX/Y/C/Z/T, Type, PhysicalSizeX/Y (and their units, micrometres by default) and TiffData
//    blocks that map planes to pages (IFD, FirstC/Z/T, PlaneCount), possibly in other files
//    (UUID FileName);
//  - ImageJ's description ("ImageJ=...", images=, channels=, slices=, frames=, unit=) with the
//    XResolution/YResolution tags (pixels per unit);
//  - Micro-Manager's metadata tag (JSON: PixelSizeUm; the pages' ChannelIndex/PositionIndex are
//    read by TiffPages).
// Parsing throws MovieError naming the file and what does not fit.

#include <string>
#include <vector>

#include "io/TiffPages.h"

namespace pinpoint::cli {

// Planes [first, first + count) of an image, in its dimension order, stored in consecutive pages
// from `ifd` of `fileName` ("" for the file that holds the metadata).
struct OmeTiffData {
  int ifd = 0;
  int firstPlane = 0;
  int planeCount = 0;
  std::string fileName;
};

struct OmeImage {
  std::string dimensionOrder = "XYCZT";
  int sizeX = 0, sizeY = 0, sizeC = 1, sizeZ = 1, sizeT = 1;
  std::string type;  // OME's pixel type name ("uint16", ...)
  float pixelSizeNm = 0;
  std::string pixelSizeKey;  // e.g. "OME-XML PhysicalSizeX"
  std::vector<OmeTiffData> tiffData;  // empty: the planes fill the pages in order
  int Planes() const { return sizeC * sizeZ * sizeT; }
  // The plane index of (c, z, t) in the image's dimension order.
  int PlaneIndex(int c, int z, int t) const;
};

struct TiffMetadata {
  enum class Kind { Plain, Ome, ImageJ } kind = Kind::Plain;
  std::vector<OmeImage> images;  // OME: one per position
  // ImageJ hyperstacks: channels vary fastest, then slices, then frames (images = their product).
  int ijChannels = 1, ijSlices = 1, ijFrames = 1, ijImages = 0;
  // The pixel size the file records outside OME-XML (Micro-Manager, ImageJ), 0 when none.
  float pixelSizeNm = 0;
  std::string pixelSizeKey;
};

TiffMetadata ReadTiffMetadata(const std::string& path, const TiffPageTags& tags);

}  // namespace pinpoint::cli
