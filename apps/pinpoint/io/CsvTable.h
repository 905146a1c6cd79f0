/*
 * Declares the CSV side of localization tables: a writer that takes rows in batches and a loader
 * returning a whole table.
 */
#pragma once
#include <memory>

#include "io/LocalizationTable.h"
#include "io/TableWriter.h"

namespace pinpoint::cli {
std::unique_ptr<TableWriter> OpenCsvTableWriter(const std::string& path, bool is3D, float pixelSizeNm,
                                                bool linked = false);
LocalizationTable LoadCsvTable(const std::string& path, float pixelSizeNm);
}  // namespace pinpoint::cli
