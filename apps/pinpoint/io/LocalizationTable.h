#pragma once
// The localization table the command-line tool writes and reads, and its two file layouts:
//  - CSV with the columns of ThunderSTORM's results table (nm units, 1-based frames) plus
//    pinpoint's own columns;
//  - an HDF5 table `locs` with a YAML sidecar of two documents (the movie's metadata, then the
//    localization settings), in the field names and dtypes that Picasso reads (camera pixels,
//    0-based frames).
// Coordinates in memory are camera pixels with pixel centres at integer coordinates (x along
// columns, y along rows), as everywhere in pinpoint.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pinpoint::cli {

struct Localization {
  int frame = 0;  // 0-based
  float x = 0, y = 0, z = 0;  // pixels (z in the calibration's units, usually µm)
  float photons = 0, bg = 0;  // photons, photons per pixel
  float sigmaX = 0, sigmaY = 0;  // PSF width at the fit, pixels
  float crlbX = 0, crlbY = 0, crlbZ = 0, crlbPhotons = 0, crlbBg = 0;
  float logLikelihood = 0;
  int iterations = 0;
  float score = 0;  // the detector's score of the spot
};

struct LocalizationTable {
  bool is3D = false;
  std::vector<Localization> locs;
  // Movie metadata and settings, written to the YAML sidecar of the HDF5 layout (and read back from
  // it); free-form text values in insertion order.
  std::vector<std::pair<std::string, std::string>> movieInfo;
  std::vector<std::pair<std::string, std::string>> settings;
  std::string metadataPath;  // the sidecar they were read from ("" when none was read)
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
