/*
 * Turns the tags of a TIFF's first page into a TiffMetadata, letting the description text choose
 * between OME-XML, ImageJ's lines and a plain stack. ReadTiffMetadata takes a pixel size from the
 * camera's JSON first, then passes the description to OmeReader, which builds one OmeImage per
 * Image element, or to ReadImageJ, which fills the hyperstack counts. Counts are range-checked as
 * doubles before they become ints, and one that does not fit throws MovieError. The plane numbers
 * computed here index the movie reader's page table, so sizes and dimension order are checked
 * before PlaneIndex is used.
 */
#include "io/TiffMetadata.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "io/XmlElements.h"

namespace pinpoint::cli {
namespace {

// Length units microscopes record, in nm (OME's UnitsLength symbols and ImageJ's unit names).
struct LengthUnit {
  const char* name;
  double nm;
};
// Matching is exact and case-sensitive. The micro sign and the Greek mu are different UTF-8 bytes,
// and the escaped spelling is matched as literal backslash text, so each needs its own entry.
const LengthUnit kLengthUnits[] = {
    {"nm", 1},        {"\xc2\xb5m", 1e3}, {"um", 1e3},    {"micron", 1e3}, {"microns", 1e3},
    {"\\u00B5m", 1e3}, {"mm", 1e6},        {"cm", 1e7},    {"m", 1e9},      {"pm", 1e-3},
    {"\xc3\x85", 0.1}, {"angstrom", 0.1},  {"\xce\xbcm", 1e3}};

// Leaves nm untouched for an unknown unit.
bool UnitInNm(const std::string& unit, double& nm) {
  for (const LengthUnit& u : kLengthUnits)
    if (unit == u.name) return nm = u.nm, true;
  return false;
}

// The whole text must be one finite number: "12px", an empty string and "inf" all fail. value is
// overwritten even then.
bool ParseNumber(const std::string& text, double& value) {
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end != text.c_str() && *end == '\0' && std::isfinite(value);
}

class OmeReader {
 public:
  explicit OmeReader(const std::string& path) : path_(path) {}

  // Document order matters: an image's index here is the position number the movie reader selects
  // by.
  std::vector<OmeImage> Images(const XmlElement& ome) const {
    std::vector<OmeImage> images;
    for (const XmlElement* image : ome.Children("Image")) {
      const XmlElement* pixels = image->Child("Pixels");
      if (!pixels) Fail("an Image has no Pixels");
      images.push_back(ReadPixels(*pixels, int(images.size())));
    }
    if (images.empty()) Fail("no Image");
    return images;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const { throw MovieError(path_ + ": OME-XML: " + what); }

  // An absent attribute returns the fallback without the minimum check, so a missing SizeX gives 0
  // while a written "0" throws. "4.0" passes, "4.5" does not; the 1e9 cap keeps the conversion
  // within int.
  int Count(const XmlElement& e, const char* key, int fallback, int minimum) const {
    const std::string* text = e.Attribute(key);
    if (!text) return fallback;
    double value = 0;
    if (!ParseNumber(*text, value) || value != std::floor(value) || value < minimum || value > 1e9)
      Fail(std::string(key) + " '" + *text + "' is not a whole number from " + std::to_string(minimum));
    return int(value);
  }

  OmeImage ReadPixels(const XmlElement& pixels, int index) const {
    OmeImage image;
    const std::string where = "Image " + std::to_string(index) + ": ";
    if (const std::string* order = pixels.Attribute("DimensionOrder")) image.dimensionOrder = *order;
    // Sorting the last three letters accepts any order of C, Z and T, each exactly once: "XYZCT"
    // leaves "ZCT", sorted "CTZ". Any length but five gives an empty rest and fails.
    std::string rest = image.dimensionOrder.size() == 5 ? image.dimensionOrder.substr(2) : "";
    std::sort(rest.begin(), rest.end());
    if (image.dimensionOrder.compare(0, 2, "XY") != 0 || rest != "CTZ")
      Fail(where + "DimensionOrder '" + image.dimensionOrder + "' is not XY followed by C, Z and T");
    image.sizeX = Count(pixels, "SizeX", 0, 1);
    image.sizeY = Count(pixels, "SizeY", 0, 1);
    image.sizeC = Count(pixels, "SizeC", 1, 1);
    image.sizeZ = Count(pixels, "SizeZ", 1, 1);
    image.sizeT = Count(pixels, "SizeT", 1, 1);
    // Multiplied as double because the int product could overflow: 100000 x 100000 planes is
    // already 1e10. Planes() and PlaneIndex compute in int and depend on this limit.
    if (double(image.sizeC) * image.sizeZ * image.sizeT > 1e9) Fail(where + "SizeC x SizeZ x SizeT is too large");
    if (const std::string* type = pixels.Attribute("Type")) image.type = *type;
    ReadPixelSize(pixels, image);
    // Comes last because each block is checked against the sizes and the dimension order set
    // above.
    for (const XmlElement* block : pixels.Children("TiffData")) image.tiffData.push_back(ReadTiffData(*block, image, where));
    return image;
  }

  void ReadPixelSize(const XmlElement& pixels, OmeImage& image) const {
    const std::string* size = pixels.Attribute("PhysicalSizeX");
    if (!size) return;
    double value = 0, unitNm = 1e3;
    const std::string* unit = pixels.Attribute("PhysicalSizeXUnit");
    if (!ParseNumber(*size, value) || !(value > 0)) Fail("PhysicalSizeX '" + *size + "' is not a positive number");
    if (unit && !UnitInNm(*unit, unitNm)) Fail("PhysicalSizeXUnit '" + *unit + "' is not a length unit");
    image.pixelSizeNm = float(value * unitNm);
    image.pixelSizeKey = "OME-XML PhysicalSizeX";
  }

  OmeTiffData ReadTiffData(const XmlElement& block, const OmeImage& image, const std::string& where) const {
    OmeTiffData data;
    // Presence has to be tested here, since Count returns 0 both for an absent IFD and for
    // IFD="0".
    const bool placed = block.Attribute("IFD") || block.Attribute("FirstC") || block.Attribute("FirstZ") ||
                        block.Attribute("FirstT") || block.Attribute("PlaneCount");
    data.ifd = Count(block, "IFD", 0, 0);
    const int c = Count(block, "FirstC", 0, 0), z = Count(block, "FirstZ", 0, 0), t = Count(block, "FirstT", 0, 0);
    // Without this check a start outside one dimension would alias another plane: in XYCZT with
    // SizeC 2, C=2 Z=0 gives index 2, the same as C=0 Z=1.
    if (c >= image.sizeC || z >= image.sizeZ || t >= image.sizeT)
      Fail(where + "a TiffData starts at C=" + std::to_string(c) + " Z=" + std::to_string(z) +
           " T=" + std::to_string(t) + ", outside SizeC/SizeZ/SizeT");
    data.firstPlane = image.PlaneIndex(c, z, t);
    // Without PlaneCount a block holds one plane, or all of them when nothing else is given.
    data.planeCount = Count(block, "PlaneCount", placed ? 1 : image.Planes(), 1);
    // The movie reader writes to its plane table at firstPlane + k without a check of its own.
    // Both terms are at most 1e9, so the sum fits an int.
    if (data.firstPlane + data.planeCount > image.Planes())
      Fail(where + "a TiffData maps " + std::to_string(data.planeCount) + " planes from plane " +
           std::to_string(data.firstPlane) + ", past the image's " + std::to_string(image.Planes()));
    if (const XmlElement* uuid = block.Child("UUID"))
      if (const std::string* name = uuid->Attribute("FileName")) data.fileName = *name;
    // The movie reader appends this name to the movie's folder. It stays empty when the planes are
    // in the file that holds the metadata.
    if (data.fileName.find('/') != std::string::npos || data.fileName == "..")
      Fail(where + "TiffData FileName '" + data.fileName + "' is not a file beside the movie");
    return data;
  }

  std::string path_;
};

// ImageJ's description: "key=value" lines.
void ReadImageJ(const std::string& path, const TiffPageTags& tags, TiffMetadata& meta) {
  meta.kind = TiffMetadata::Kind::ImageJ;
  std::istringstream lines(tags.description);
  std::string line, unit;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), text = line.substr(eq + 1);
    // Lines with other keys are skipped, and a repeated key overwrites the earlier count.
    int* count = key == "channels" ? &meta.ijChannels : key == "slices" ? &meta.ijSlices
               : key == "frames"   ? &meta.ijFrames   : key == "images" ? &meta.ijImages : nullptr;
    if (key == "unit") unit = text;
    if (!count) continue;
    double value = 0;
    if (!ParseNumber(text, value) || value < 1 || value > 1e9 || value != std::floor(value))
      throw MovieError(path + ": ImageJ description: " + key + "=" + text + " is not a whole number from 1");
    *count = int(value);
  }
  const double product = double(meta.ijChannels) * meta.ijSlices * meta.ijFrames;
  // A missing images= takes the product, say 2 x 10 x 500 = 10000. A product above 1e9 is capped
  // to fit an int and then fails the comparison below.
  if (meta.ijImages == 0) meta.ijImages = int(std::min(product, 1e9));
  if (product != meta.ijImages)
    throw MovieError(path + ": ImageJ description: images=" + std::to_string(meta.ijImages) + " but channels x slices x frames = " +
                     std::to_string(meta.ijChannels) + " x " + std::to_string(meta.ijSlices) + " x " +
                     std::to_string(meta.ijFrames));
  double unitNm = 0;
  // XResolution counts pixels per unit, so unit=um with 10 gives 1000 / 10 = 100 nm. An unknown
  // unit leaves the size at 0 instead of throwing, and a size already found is kept.
  if (meta.pixelSizeNm == 0 && !unit.empty() && UnitInNm(unit, unitNm) && tags.xResolution > 0 && std::isfinite(tags.xResolution)) {
    meta.pixelSizeNm = float(unitNm / tags.xResolution);
    meta.pixelSizeKey = "ImageJ unit=" + unit + " with XResolution";
  }
}

}  // namespace

// For XYCZT with sizeC 2 and sizeZ 3, (c 1, z 2, t 4) runs 4, then 4 * 3 + 2 = 14, then 14 * 2 + 1
// = 29. Letters other than C and Z count as T, and the arguments must lie within their sizes.
int OmeImage::PlaneIndex(int c, int z, int t) const {
  int index = 0;
  for (int i = 4; i >= 2; --i) {  // the slowest dimension (last letter) first
    const char d = dimensionOrder[size_t(i)];
    const int size = d == 'C' ? sizeC : d == 'Z' ? sizeZ : sizeT;
    index = index * size + (d == 'C' ? c : d == 'Z' ? z : t);
  }
  return index;
}

TiffMetadata ReadTiffMetadata(const std::string& path, const TiffPageTags& tags) {
  TiffMetadata meta;
  // Micro-Manager's own record of the pixel size comes before ImageJ's description it also writes.
  double um = 0;
  // The first key with a positive finite value wins. For OME-XML the movie reader uses this size
  // only when the chosen image has none.
  for (const char* key : {"PixelSizeUm", "PixelSize_um"})
    if (meta.pixelSizeNm == 0 && JsonNumber(tags.cameraJson, key, um) && um > 0 && std::isfinite(um)) {
      meta.pixelSizeNm = float(um * 1e3);
      meta.pixelSizeKey = std::string("Micro-Manager metadata ") + key;
    }
  const std::string& text = tags.description;
  const size_t start = text.find_first_not_of(" \t\r\n");
  // XML without "<OME" falls through and is treated as a plain stack, not as an error.
  if (start != std::string::npos && text[start] == '<' && text.find("<OME") != std::string::npos) {
    XmlElement root;
    try {
      root = ParseXml(text);
    } catch (const XmlError& e) {
      throw MovieError(path + ": the OME-XML description is damaged (" + e.what() + ")");
    }
    // The search above also matches an OME tag deeper in the text or a longer name that starts
    // with it, so the parsed root is checked too.
    if (root.name != "OME") throw MovieError(path + ": the OME-XML description has no OME root element");
    meta.kind = TiffMetadata::Kind::Ome;
    meta.images = OmeReader(path).Images(root);
  } else if (text.compare(0, 7, "ImageJ=") == 0) {
    ReadImageJ(path, tags, meta);
  }
  return meta;
}

}  // namespace pinpoint::cli
