/*
 * Refuses bad output paths before a command starts its work, and derives the default table name.
 * CheckOutputs does the checking, and CheckTableOutput feeds it the table plus, for HDF5, the
 * sidecar that will be written beside it. Problems with a folder come back as text, which
 * CheckOutputs turns into an exception naming the output.
 */
#include "io/OutputPaths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "io/MovieReader.h"
#include "io/Paths.h"

namespace pinpoint::cli {
namespace {

bool StatFile(const std::string& path, struct stat& st) { return stat(path.c_str(), &st) == 0; }

// Whether a new file can be created in `folder`: tried, since permission bits say nothing about
// read-only file systems or a user who bypasses them.
std::string FolderProblem(const std::string& folder) {
  struct stat st {};
  if (!StatFile(folder, st)) return "the folder " + folder + " does not exist";
  if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
  std::string probe = folder + "/.pinpoint-probe-XXXXXX";
  // mkstemp replaces the XXXXXX in place and creates the file under a name not yet taken, so the
  // unlink below removes this probe and no existing file.
  int fd = mkstemp(probe.data());
  if (fd < 0) return "the folder " + folder + " is not writable (" + std::strerror(errno) + ")";
  close(fd);
  unlink(probe.c_str());
  return "";
}

std::string Describe(const NamedFile& f) { return f.path + " (" + f.role + ")"; }

}  // namespace

// A path that cannot be examined matches nothing, so an output that does not exist yet passes. The
// inode is compared together with the device because inode numbers are unique only within one file
// system.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return StatFile(a, sa) && StatFile(b, sb) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// "out/locs.hdf5" gives "out", and "/locs.hdf5" gives "/" rather than an empty string.
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void CheckOutputs(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs) {
  for (const NamedFile& out : outputs) {
    for (const NamedFile& in : inputs)
      if (SameFile(out.path, in.path))
        throw std::runtime_error("the output " + Describe(out) + " is the input " + Describe(in) +
                                 "; choose another output name");
    struct stat st {};
    // An output that does not exist yet is the normal case, so a failed stat is no error here.
    if (StatFile(out.path, st) && S_ISDIR(st.st_mode))
      throw std::runtime_error("the output " + Describe(out) + " is a folder");
    const std::string problem = FolderProblem(FolderOf(out.path));
    if (!problem.empty()) throw std::runtime_error("the output " + Describe(out) + ": " + problem);
  }
}

std::vector<NamedFile> MovieInputFiles(const std::string& moviePath) {
  std::vector<NamedFile> files{{moviePath, "the movie"}};
  // The sidecar is listed without checking that it exists, since CheckOutputs finds no match for a
  // missing input.
  if (!IsTiffPath(moviePath) && !HasTiffSignature(moviePath))
    files.push_back({RawSidecarPath(moviePath), "the sidecar of the movie " + moviePath});
  return files;
}

void CheckTableOutput(const std::string& table, TableFormat format, const std::vector<NamedFile>& inputs) {
  std::vector<NamedFile> outputs{{table, "the table"}};
  if (format == TableFormat::Hdf5)
    outputs.push_back({TableSidecarPath(table), "the sidecar of the table " + table});
  CheckOutputs(inputs, outputs);
}

std::string DefaultTableOutput(const std::string& moviePath) {
  std::string stem = WithExtension(moviePath, "");
  // A second extension is dropped only when it is "ome": movie.ome.tif gives movie_locs.hdf5, but
  // run.1.tif keeps its number and gives run.1_locs.hdf5.
  if (LowerExtension(stem) == "ome") stem = WithExtension(stem, "");
  return stem + "_locs.hdf5";
}

}  // namespace pinpoint::cli
