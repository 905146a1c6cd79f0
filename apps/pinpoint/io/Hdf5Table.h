#pragma once
#include "io/LocalizationTable.h"

namespace pinpoint::cli {
void SaveHdf5Table(const LocalizationTable& table, const std::string& path);
LocalizationTable LoadHdf5Table(const std::string& path);
}  // namespace pinpoint::cli
