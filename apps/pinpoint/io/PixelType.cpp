/*
 * Maps pixel types to their sizes and names. Parsing compares against PixelTypeName, so both
 * directions share one spelling, and matching is case-sensitive. A new type needs a case in both
 * switches and an entry in the parser's list.
 */
#include <stdexcept>

#include "io/MovieReader.h"

namespace pinpoint::cli {

size_t BytesPerPixel(PixelType type) {
  switch (type) {
    case PixelType::UInt8: return 1;
    case PixelType::UInt16: return 2;
    case PixelType::Float32: return 4;
  }
  return 0;
}

const char* PixelTypeName(PixelType type) {
  switch (type) {
    case PixelType::UInt8: return "uint8";
    case PixelType::UInt16: return "uint16";
    case PixelType::Float32: return "float32";
  }
  return "?";
}

PixelType ParsePixelType(const std::string& name) {
  for (PixelType type : {PixelType::UInt8, PixelType::UInt16, PixelType::Float32})
    if (name == PixelTypeName(type)) return type;
  throw std::invalid_argument("unknown pixel type '" + name + "' (uint8, uint16 or float32)");
}

}  // namespace pinpoint::cli
