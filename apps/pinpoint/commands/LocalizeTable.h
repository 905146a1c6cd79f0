#pragma once
// The localization table a `pinpoint localize` run fills: the fit records of either path, each
// with the frame it was found in, checked for their fit status and turned into table rows.

#include <cstdint>

#include "commands/LocalizeSetup.h"
#include "io/LocalizationTable.h"

namespace pinpoint::cli::localize {

// Fit records of either path into the table: the fit status of each record, the fits dropped
// (all kept with --keep-all), the columns of the model.
class TableBuilder {
 public:
  TableBuilder(const Setup& setup, bool keepAll) : setup_(setup), keepAll_(keepAll) {}

  // count records, record i found in frame frames[i]. Record is EstimationResult4 (2D models)
  // or EstimationResult5 (3D).
  template <typename Record>
  void Add(const Record* records, const int32_t* frames, int count);

  LocalizationTable table;
  long flagged = 0;
  long Kept() const { return long(table.locs.size()); }

 private:
  template <typename Record>
  Localization Row(const Record& r, int frame) const;

  const Setup& setup_;
  bool keepAll_;
};

}  // namespace pinpoint::cli::localize
