// Which reader a movie file needs, and the checks every movie gets whatever its format.
#include "io/FollowedMovie.h"
#include "io/MovieReader.h"
#include "io/Paths.h"

namespace pinpoint::cli {
namespace {

std::unique_ptr<MovieReader> OpenByFormat(const std::string& path, const MovieOptions& options) {
  const bool tiff = IsTiffPath(path) || HasTiffSignature(path);
  // A dataset path only makes sense for HDF5. A file recognised as TIFF counts as TIFF even if it
  // is named .h5, the same precedence as the dispatch below.
  if (!options.dataset.empty() && (tiff || !IsHdf5Movie(path)))
    throw MovieError(path + ": --dataset names a dataset inside an HDF5 file; this is not one");
  if (tiff) return OpenTiffMovie(path, options);
  if (IsHdf5Movie(path)) return OpenHdf5Movie(path, options);
  return OpenRawMovie(path, options.raw);
}

// Planes count from 0, so with 2 channels the valid choices are 0 and 1, and 2 throws "channel 2
// does not exist: the movie has 2 channels".
void CheckPlane(const std::string& path, const char* what, int chosen, int available) {
  if (chosen >= 0 && chosen < available) return;
  throw MovieError(path + ": " + what + " " + std::to_string(chosen) + " does not exist: the movie has " +
                   std::to_string(available) + " " + what + (available == 1 ? "" : "s"));
}

}  // namespace

std::unique_ptr<MovieReader> OpenMovie(const std::string& path, const MovieOptions& options) {
  // Captures copies, so the function does not depend on the caller's path and options. options.raw
  // is copied as a pointer only: the layout it points to must live as long as the function may be
  // called.
  auto open = [path, options] {
    std::unique_ptr<MovieReader> movie = OpenByFormat(path, options);
    CheckPlane(path, "channel", options.channel, movie->Info().channels);
    CheckPlane(path, "position", options.position, movie->Info().positions);
    return movie;
  };
  if (options.followSeconds > 0) return FollowMovie(path, open, options.followSeconds);
  return open();
}

std::unique_ptr<MovieReader> OpenMovie(const std::string& path, const RawLayout* layout) {
  MovieOptions options;
  options.raw = layout;
  return OpenMovie(path, options);
}

}  // namespace pinpoint::cli
