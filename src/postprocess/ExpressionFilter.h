#pragma once
// Row filters by an expression over the table's columns, evaluated by muparser.
//
// The expression is read token by token (names, numbers, operators). `and`, `or` and `not` become
// muparser's && and || and a negation that spans what Python's `not` spans: up to the next and/or
// (or the closing parenthesis, comma or end) at its own nesting depth, so `not photons > 500 and
// x < 3` means `(not (photons > 500)) and (x < 3)`; precedence is then not < and < or, as in
// Python, with comparisons binding tighter than all three. A name followed by `(` is a function
// (muparser's: sin, abs, sqrt, min, max, ...), `_pi` and `_e` are constants; every other name must
// be a column, or one of the aliases lpx, lpy (crlb_x, crlb_y), sx, sy (sigma_x, sigma_y) when the
// table has no column of that name. A lone `=` (assignment) is refused. A row is kept when the
// expression's value is nonzero (NaN: not kept).

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace pinpoint::postprocess {

// Thrown for an expression that does not parse or names an unknown column.
class ExpressionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct ColumnView {
  std::string name;
  const double* values;  // numRows values
};

// The expression in muparser's syntax, with aliases replaced by column names; `used` receives the
// columns it reads (each once). Throws ExpressionError.
std::string TranslateExpression(const std::string& expression, const std::vector<std::string>& columns,
                                std::vector<std::string>* used);

// keep[i] = 1 where the expression holds for row i, else 0; returns the rows kept. Throws
// ExpressionError, and std::invalid_argument for a used column with a value that is not finite
// (named with its row). Nothing is written to keep when it throws.
int64_t FilterByExpression(const std::string& expression, const std::vector<ColumnView>& columns,
                           int64_t numRows, uint8_t* keep);

}  // namespace pinpoint::postprocess
