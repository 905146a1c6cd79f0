/*
 * Entry points for the HDF5 table layout, called by LocalizationTable.cpp when a table has that
 * format.
 */
#pragma once
#include <memory>

#include "io/LocalizationTable.h"
#include "io/TableWriter.h"

namespace pinpoint::cli {
std::unique_ptr<TableWriter> OpenHdf5TableWriter(const std::string& path, bool is3D, bool linked = false);
LocalizationTable LoadHdf5Table(const std::string& path);
}  // namespace pinpoint::cli
