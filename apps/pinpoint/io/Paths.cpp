/*
 * Splits file names at the extension's dot; the three public helpers all rest on ExtensionDot, so
 * they agree on what an extension is.
 */
#include "io/Paths.h"

#include <algorithm>
#include <cctype>

namespace pinpoint::cli {
namespace {
// Position of the extension's dot, or npos when the file name has none.
size_t ExtensionDot(const std::string& path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder: "run.v2/movie" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string::npos;
  return dot;
}
}  // namespace

std::string LowerExtension(const std::string& path) {
  size_t dot = ExtensionDot(path);
  if (dot == std::string::npos) return "";
  std::string ext = path.substr(dot + 1);
  // The unsigned char parameter matters, because tolower is undefined for negative values other
  // than EOF.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

std::string WithExtension(const std::string& path, const std::string& extension) {
  size_t dot = ExtensionDot(path);
  return (dot == std::string::npos ? path : path.substr(0, dot)) + extension;
}

bool IsTiffPath(const std::string& path) {
  std::string ext = LowerExtension(path);
  return ext == "tif" || ext == "tiff";
}

}  // namespace pinpoint::cli
