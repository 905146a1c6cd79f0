#pragma once
// Localization tables written as their rows come, so a run's memory does not grow with its
// movie: CSV rows go straight to the file, HDF5 rows into an extendible, chunked `locs` dataset a
// block at a time. The files are written through AtomicFile: they appear under their names only
// when Finish succeeds, and a writer destroyed before that (an error, a signal) leaves nothing.

#include <memory>
#include <string>

#include "io/LocalizationTable.h"

namespace pinpoint::cli {

class TableWriter {
 public:
  virtual ~TableWriter() = default;
  // Throws std::runtime_error naming the target when the rows cannot be written. A writer of a
  // linked table takes the rows' lengths and counts too (std::invalid_argument without them).
  virtual void Append(const Localization* rows, size_t count, const int32_t* lengths = nullptr,
                      const int32_t* counts = nullptr) = 0;
  // Adds the metadata (the HDF5 layout's YAML sidecar: `metadata.movieInfo` and `.settings`; its
  // rows are not used) and moves the finished files into place.
  virtual void Finish(const LocalizationTable& metadata) = 0;
  size_t Rows() const { return rows_; }

 protected:
  size_t rows_ = 0;
};

// `pixelSizeNm` scales the CSV's nm columns (the HDF5 layout is in pixels); `linked`: a table of
// linked events, with their lengths and counts.
std::unique_ptr<TableWriter> OpenTableWriter(const std::string& path, TableFormat format, bool is3D,
                                             float pixelSizeNm, bool linked = false);

}  // namespace pinpoint::cli
