/*
 * Rejects an unusable localization table by exception before a step computes with it; RequireRows
 * belongs first, because the two per-row checks read the rows without testing the pointer.
 */
#include "postprocess/TableChecks.h"

#include "core/ArgumentChecks.h"
#include "core/StringUtil.h"

#include <cmath>
#include <stdexcept>

namespace pinpoint::postprocess {

void RequireRows(const LocalizationRow* rows, int numRows, int minRows, const char* step) {
  RequireNotNegative(numRows, "numRows");
  // A null pointer is accepted for an empty table, which then still has to meet minRows.
  if (numRows > 0) RequireNotNull(rows, "rows");
  if (numRows < minRows)
    throw std::invalid_argument(
        SPrintf("%s needs at least %d localizations, the table has %d", step, minRows, numRows));
}

void RequireFinitePositions(const LocalizationRow* rows, int numRows) {
  for (int i = 0; i < numRows; ++i) {
    const LocalizationRow& r = rows[i];
    if (r.frame < 0) throw std::invalid_argument(SPrintf("row %d: frame is negative (%d)", i, r.frame));
    if (!std::isfinite(r.x)) throw std::invalid_argument(SPrintf("row %d: x is not finite (%g)", i, r.x));
    if (!std::isfinite(r.y)) throw std::invalid_argument(SPrintf("row %d: y is not finite (%g)", i, r.y));
  }
}

void RequireLateralPrecision(const LocalizationRow* rows, int numRows) {
  // Both tests are needed: infinity is greater than 0 and is stopped only by isfinite, while zero
  // and negative values are finite. Within a row crlb_x is reported before crlb_y.
  for (int i = 0; i < numRows; ++i)
    for (const auto& [value, name] : {std::pair{rows[i].crlbX, "crlb_x"}, {rows[i].crlbY, "crlb_y"}})
      if (!(value > 0) || !std::isfinite(value))
        throw std::invalid_argument(SPrintf(
            "row %d: %s is %g (a precision must be positive and finite; does the table have it?)",
            i, name, value));
}

}  // namespace pinpoint::postprocess
