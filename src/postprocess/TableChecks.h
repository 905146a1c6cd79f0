#pragma once
// Checks of the table columns a post-processing step uses; each throws std::invalid_argument naming
// the first offending row (0-based), the column and its value.

#include <pinpoint/localizer.h>

namespace pinpoint::postprocess {

// rows non-null unless numRows is 0; numRows >= minRows ("<step> needs at least ... rows").
void RequireRows(const LocalizationRow* rows, int numRows, int minRows, const char* step);
// frame >= 0 and finite x, y.
void RequireFinitePositions(const LocalizationRow* rows, int numRows);
// crlbX and crlbY positive and finite.
void RequireLateralPrecision(const LocalizationRow* rows, int numRows);

}  // namespace pinpoint::postprocess
