#include "io/LocalizationTable.h"

#include <algorithm>
#include <stdexcept>

#include "io/CsvTable.h"
#include "io/Hdf5Table.h"
#include "io/Paths.h"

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

void SaveTable(const LocalizationTable& table, const std::string& path, TableFormat format,
               float pixelSizeNm) {
  if (format == TableFormat::Csv) SaveCsvTable(table, path, pixelSizeNm);
  else SaveHdf5Table(table, path);
}

LocalizationTable LoadTable(const std::string& path, float pixelSizeNm) {
  return TableFormatOf(path) == TableFormat::Csv ? LoadCsvTable(path, pixelSizeNm)
                                                 : LoadHdf5Table(path);
}

}  // namespace pinpoint::cli
