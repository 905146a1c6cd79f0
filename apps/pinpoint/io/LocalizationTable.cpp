/*
 * Routes tables to the CSV or HDF5 code and checks numbers that are kept as metadata text. Saving
 * takes the format from the caller, whereas loading derives it from the path's extension. A save
 * opens one writer, appends all rows in a single call and then hands the whole table to Finish.
 */
#include "io/LocalizationTable.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "io/CsvTable.h"
#include "io/Hdf5Table.h"
#include "io/Paths.h"
#include "io/ProtectedInputs.h"
#include "io/TableWriter.h"

namespace pinpoint::cli {

TableFormat ParseTableFormat(const std::string& name) {
  if (name == "csv") return TableFormat::Csv;
  if (name == "hdf5" || name == "h5") return TableFormat::Hdf5;
  throw std::invalid_argument("unknown table format '" + name + "' (csv or hdf5)");
}

TableFormat TableFormatOf(const std::string& path) {
  std::string ext = LowerExtension(path);
  if (ext == "csv") return TableFormat::Csv;
  if (ext == "hdf5" || ext == "h5") return TableFormat::Hdf5;
  throw std::invalid_argument(path + ": unknown table extension (.csv, .hdf5 or .h5; or --format)");
}

std::unique_ptr<TableWriter> OpenTableWriter(const std::string& path, TableFormat format, bool is3D,
                                             float pixelSizeNm, bool linked) {
  if (format == TableFormat::Csv) return OpenCsvTableWriter(path, is3D, pixelSizeNm, linked);
  return OpenHdf5TableWriter(path, is3D, linked);
}

void SaveTable(const LocalizationTable& table, const std::string& path, TableFormat format,
               float pixelSizeNm) {
  // Checked before the writer is opened: Append gets bare pointers and a single row count, so it
  // could not tell that lengths or counts is shorter than locs.
  if (table.linked && (table.lengths.size() != table.locs.size() || table.counts.size() != table.locs.size()))
    throw std::logic_error("a linked table needs a length and a count for each row");
  std::unique_ptr<TableWriter> writer = OpenTableWriter(path, format, table.is3D, pixelSizeNm, table.linked);
  if (table.linked)
    writer->Append(table.locs.data(), table.locs.size(), table.lengths.data(), table.counts.data());
  else
    writer->Append(table.locs.data(), table.locs.size());
  writer->Finish(table);
}

LocalizationTable LoadTable(const std::string& path, float pixelSizeNm) {
  NoteInput(path);
  if (TableFormatOf(path) == TableFormat::Csv) return LoadCsvTable(path, pixelSizeNm);
  // The HDF5 layout spans two files, so for locs.hdf5 the sidecar locs.yaml is noted as an input
  // as well.
  NoteInput(TableSidecarPath(path));
  return LoadHdf5Table(path);
}

std::optional<double> PositiveMetadata(const LocalizationTable& table, const std::string& key,
                                       bool integer) {
  // movieInfo is searched before settings and the first match decides: a bad value there throws
  // even if settings holds a good one.
  for (const auto* doc : {&table.movieInfo, &table.settings})
    for (const auto& [name, text] : *doc) {
      if (name != key) continue;
      char* end = nullptr;
      const double value = std::strtod(text.c_str(), &end);
      // strtod must consume the whole text: "130" passes, while "130 nm" stops at the space and an
      // empty text consumes nothing, so both are refused.
      const bool number = end != text.c_str() && *end == '\0' && std::isfinite(value);
      // The 1e9 cap keeps an accepted integer within the range of a 32-bit int.
      if (!number || !(value > 0) || (integer && (value != std::floor(value) || value > 1e9)))
        throw std::runtime_error(table.metadataPath + ": " + key + " is not a positive " +
                                 (integer ? "integer" : "number") + " ('" + text + "')");
      return value;
    }
  return std::nullopt;
}

}  // namespace pinpoint::cli
