#pragma once
#include "io/LocalizationTable.h"

namespace pinpoint::cli {
void SaveCsvTable(const LocalizationTable& table, const std::string& path, float pixelSizeNm);
LocalizationTable LoadCsvTable(const std::string& path, float pixelSizeNm);
}  // namespace pinpoint::cli
