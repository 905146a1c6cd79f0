#pragma once
// The localization table the command-line tool writes and reads, and its two file layouts:
//  - CSV with the columns of ThunderSTORM's results table (nm units, 1-based frames) plus
//    pinpoint's own columns (and a linked table's "length [frames]" and "count");
//  - an HDF5 table `locs` with a YAML sidecar of two documents (the movie's metadata, then the
//    localization settings), in the field names and dtypes that Picasso reads (camera pixels,
//    0-based frames; a linked table's length and count as len and n).
// Coordinates in memory are camera pixels with pixel centres at integer coordinates (x along
// columns, y along rows), as everywhere in pinpoint.

#include <pinpoint/pinpoint.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pinpoint::cli {

// A row of the table: the library's one table layout (frame 0-based, positions in pixels, z in the
// calibration's units, photons and photons per pixel, the PSF width at the fit, the bounds, the
// detector's score, the fit's status).
using Localization = ::LocalizationRow;

struct LocalizationTable {
  bool is3D = false;
  std::vector<Localization> locs;
  // Movie metadata and settings, written to the YAML sidecar of the HDF5 layout (and read back from
  // it); free-form text values in insertion order.
  std::vector<std::pair<std::string, std::string>> movieInfo;
  std::vector<std::pair<std::string, std::string>> settings;
  std::string metadataPath;  // the sidecar they were read from ("" when none was read)
  // A table of linked events (pinpoint link) has two more columns: per row, the frames from the
  // event's first localization to its last (both counted) and the localizations merged into it.
  // Ordinary tables have neither (both empty).
  bool linked = false;
  std::vector<int32_t> lengths, counts;
};

enum class TableFormat { Csv, Hdf5 };

// By extension: .csv, or .hdf5/.h5. Throws std::invalid_argument for anything else.
TableFormat TableFormatOf(const std::string& path);
TableFormat ParseTableFormat(const std::string& name);  // "csv" or "hdf5"

// Writes through a temporary file in the same folder, renamed on success: a failed write leaves
// no half-written table. `pixelSizeNm` scales the CSV's nm columns (the HDF5 layout is in pixels).
void SaveTable(const LocalizationTable& table, const std::string& path, TableFormat format,
               float pixelSizeNm);
LocalizationTable LoadTable(const std::string& path, float pixelSizeNm);

// Path of the YAML sidecar of an HDF5 table: the same name with the extension .yaml.
std::string TableSidecarPath(const std::string& hdf5Path);

// A metadata value of the table (its movie description first, then its settings), checked:
// nullopt when the table does not record `key`; throws std::runtime_error naming the sidecar and
// the key when the value is not a positive number (an integer where `integer`).
std::optional<double> PositiveMetadata(const LocalizationTable& table, const std::string& key,
                                       bool integer);

}  // namespace pinpoint::cli
