#pragma once
// Checks of a command's output paths, made before any work is done: an output must not be one of
// the command's inputs (or a sidecar of one), and its folder must exist and accept new files.
// Files are compared by identity (device and inode), so `./m.tif`, `m.tif` and links to it match.

#include <string>
#include <vector>

#include "io/LocalizationTable.h"

namespace pinpoint::cli {

// A file a command reads or writes, and what it is, for the messages ("the movie", "the sidecar
// of the table locs.hdf5", ...).
struct NamedFile {
  std::string path;
  std::string role;
};

// True when both paths exist and are the same file.
bool SameFile(const std::string& a, const std::string& b);

// Throws std::runtime_error with one message when an output is an existing input (naming both),
// is a folder, or lies in a folder that does not exist or where no file can be created. Inputs
// that do not exist are ignored (an optional sidecar, say).
void CheckOutputs(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs);

// The files a movie is read from: the movie, and a raw movie's YAML sidecar.
std::vector<NamedFile> MovieInputFiles(const std::string& moviePath);

// CheckOutputs for a localization table (and, in the HDF5 layout, its YAML sidecar).
void CheckTableOutput(const std::string& table, TableFormat format, const std::vector<NamedFile>& inputs);

// `pinpoint localize`'s table when no -o is given: <movie>_locs.hdf5 beside the movie (movie.tif,
// movie.ome.tif and movie.raw all give movie_locs.hdf5).
std::string DefaultTableOutput(const std::string& moviePath);

// The folder part of a path ("." for a bare file name).
std::string FolderOf(const std::string& path);

}  // namespace pinpoint::cli
