/*
 * Turns a Python-like condition into muparser syntax and evaluates it over whole columns at once.
 * Tokenize splits the text, TranslateExpression rewrites the logical words and resolves column
 * names, and FilterByExpression binds the columns it reported as used and judges the rows. Syntax
 * is mostly left to muparser: the translation refuses only empty text, a lone '=' and unknown
 * columns. The caller's keep array is written last, after every check has passed.
 */
#include "postprocess/ExpressionFilter.h"

#include "core/StringUtil.h"

#include <muParser.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>

namespace pinpoint::postprocess {
namespace {

// Consulted only when the table has no column of the written name, so a real column called sx wins
// over the alias.
const std::map<std::string, std::string> kAliases = {
    {"lpx", "crlb_x"}, {"lpy", "crlb_y"}, {"sx", "sigma_x"}, {"sy", "sigma_y"}};

enum class TokenKind { Name, Number, Operator };

struct Token {
  TokenKind kind;
  std::string text;
};

bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Splits without judging: a character that fits no other kind becomes an operator token of its own
// and is passed on for muparser to accept or refuse.
std::vector<Token> Tokenize(const std::string& text) {
  static const char* const kTwoCharOperators[] = {"&&", "||", "<=", ">=", "==", "!="};
  std::vector<Token> tokens;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (IsNameStart(c)) {
      size_t j = i;
      while (j < text.size() && IsNameChar(text[j])) ++j;
      tokens.push_back({TokenKind::Name, text.substr(i, j - i)});
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
      size_t j = i;
      while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.')) ++j;
      // The exponent joins the number only when a digit follows, after an optional sign: 2e-3 is
      // one token, while 2e splits into the number 2 and the name e.
      if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
        size_t k = j + 1;
        if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
        if (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k]))) {
          j = k;
          while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
        }
      }
      tokens.push_back({TokenKind::Number, text.substr(i, j - i)});
      i = j;
    } else {
      std::string op(1, c);
      // Two-character operators take precedence, so the '=' inside <=, >=, == and != does not
      // reach the assignment check below.
      for (const char* two : kTwoCharOperators)
        if (text.compare(i, 2, two) == 0) op = two;
      if (op == "=")
        throw ExpressionError(SPrintf("'=' at position %zu assigns; compare with '=='", i));
      tokens.push_back({TokenKind::Operator, op});
      i += op.size();
    }
  }
  return tokens;
}

// Lists the usable names for an error message. An alias appears only when its column exists, so
// the list is never empty at that point and the separator can come first.
std::string KnownNames(const std::vector<std::string>& columns) {
  std::string list;
  for (const std::string& c : columns) list += (list.empty() ? "" : ", ") + c;
  for (const auto& [alias, column] : kAliases)
    if (std::find(columns.begin(), columns.end(), column) != columns.end())
      list += ", " + alias + " (" + column + ")";
  return list;
}

}  // namespace

// Works in one pass, opening a parenthesis at each `not` and closing it where the operand ends.
// `not (a or b) and c` becomes !((a || b)) && c: the `or` sits at depth 1 and leaves the `not` of
// depth 0 open, the `and` closes it.
std::string TranslateExpression(const std::string& expression, const std::vector<std::string>& columns,
                                std::vector<std::string>* used) {
  const std::vector<Token> tokens = Tokenize(expression);
  if (tokens.empty()) throw ExpressionError("the expression is empty");
  std::string out;
  std::vector<int> openNots;  // nesting depth of each `not` whose operand is still open
  int depth = 0;
  auto closeNots = [&] {
    while (!openNots.empty() && openNots.back() == depth) out += ")", openNots.pop_back();
  };
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    const bool call = i + 1 < tokens.size() && tokens[i + 1].text == "(";
    // The logical words are tested before the call case, so `and (` is an operator and not a
    // function named and.
    if (t.kind == TokenKind::Name && (t.text == "and" || t.text == "or")) {
      closeNots();
      out += t.text == "and" ? " && " : " || ";
    } else if (t.kind == TokenKind::Name && t.text == "not") {
      out += "!(";
      openNots.push_back(depth);
    } else if (t.kind == TokenKind::Name && !call && t.text != "_pi" && t.text != "_e") {
      std::string name = t.text;
      if (std::find(columns.begin(), columns.end(), name) == columns.end()) {
        const auto alias = kAliases.find(name);
        if (alias == kAliases.end() ||
            std::find(columns.begin(), columns.end(), alias->second) == columns.end())
          throw ExpressionError("unknown column '" + name + "' (columns: " + KnownNames(columns) + ")");
        name = alias->second;
      }
      // The resolved name is recorded, so a column written both directly and by its alias is
      // listed once.
      if (used && std::find(used->begin(), used->end(), name) == used->end()) used->push_back(name);
      out += name;
    } else if (t.text == "(") {
      ++depth;
      out += "(";
    } else if (t.text == ")" || t.text == "," || t.text == "?" || t.text == ":" || t.text == "&&" ||
               t.text == "||") {
      // Operands must be closed before the depth drops: a `not` inside the parentheses was pushed
      // with the inner depth and would no longer match after the decrement.
      closeNots();
      if (t.text == ")") --depth;
      out += t.text == "&&" || t.text == "||" ? " " + t.text + " " : t.text;
    } else {
      out += t.text;
    }
  }
  while (!openNots.empty()) out += ")", openNots.pop_back();
  return out;
}

int64_t FilterByExpression(const std::string& expression, const std::vector<ColumnView>& columns,
                           int64_t numRows, uint8_t* keep) {
  if (numRows < 0) throw std::invalid_argument(SPrintf("numRows must not be negative, got %lld", (long long)numRows));
  // The bulk evaluation below takes its row count as an int.
  if (numRows > std::numeric_limits<int>::max())
    throw std::invalid_argument("the expression filter takes at most 2^31 - 1 rows");
  std::vector<std::string> names, used;
  for (const ColumnView& c : columns) names.push_back(c.name);
  const std::string translated = TranslateExpression(expression, names, &used);

  // muparser reads variables through non-const pointers: it gets copies of the columns it uses.
  const size_t n = size_t(std::max<int64_t>(numRows, 1));
  std::vector<std::vector<double>> copies;
  mu::Parser parser;
  // Comparing with zero makes the negation of NaN 0, so `not` does not turn a NaN into a kept row.
  parser.DefineInfixOprt("!", [](double v) { return v == 0 ? 1.0 : 0.0; });
  for (const std::string& name : used) {
    // The search always succeeds, because used holds only names taken from these columns.
    const ColumnView& column = *std::find_if(columns.begin(), columns.end(),
                                             [&](const ColumnView& c) { return c.name == name; });
    // The parser keeps a pointer into this buffer. When copies grows, the inner vectors are moved
    // and their buffers stay in place, so earlier pointers remain valid.
    std::vector<double>& copy = copies.emplace_back(n, 0.0);
    for (int64_t i = 0; i < numRows; ++i) {
      // Only columns the expression reads are checked; a NaN in another column does not matter.
      if (!std::isfinite(column.values[i]))
        throw std::invalid_argument(SPrintf("row %lld: %s is not finite (%g)", (long long)i,
                                            name.c_str(), column.values[i]));
      copy[size_t(i)] = column.values[i];
    }
    parser.DefineVar(name, copy.data());
  }
  std::vector<double> values(n);
  try {
    parser.SetExpr(translated);
    // Reads the first element of each copy, which exists even for an empty table because n is at
    // least 1.
    parser.Eval();  // parses, and reports a syntax error before any row is judged
    // Commas at the top level give several results, as in `x, y`, and then no single value could
    // decide a row.
    if (parser.GetNumResults() != 1)
      throw ExpressionError("the expression '" + expression + "' gives " +
                            std::to_string(parser.GetNumResults()) + " values, not one");
    parser.Eval(values.data(), int(n));
  } catch (const mu::Parser::exception_type& e) {
    throw ExpressionError("cannot parse the expression '" + expression + "': " + e.GetMsg());
  }
  int64_t kept = 0;
  for (int64_t i = 0; i < numRows; ++i) {
    // NaN compares unequal to 0, so it needs its own test to be dropped.
    keep[i] = values[size_t(i)] != 0 && !std::isnan(values[size_t(i)]);
    kept += keep[i];
  }
  return kept;
}

}  // namespace pinpoint::postprocess
