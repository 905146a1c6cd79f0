#pragma once
// File-name helpers shared by the readers, writers and commands.

#include <string>

namespace pinpoint::cli {

// The extension after the last '.' of the file name, lower case, without the dot ("" for none).
std::string LowerExtension(const std::string& path);
// The path with its extension replaced (or `extension` appended when it has none), e.g. the YAML
// sidecar of movie.raw or locs.hdf5.
std::string WithExtension(const std::string& path, const std::string& extension);
bool IsTiffPath(const std::string& path);

}  // namespace pinpoint::cli
