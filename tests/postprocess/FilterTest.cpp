// Row filters: a table of expressions (valid ones, aliases, and/or/not precedence, invalid syntax,
// unknown columns) on a small table, non-finite values, and the density filter.

#include "postprocess/DensityFilter.h"
#include "postprocess/ExpressionFilter.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace pinpoint::postprocess {
namespace {

// Five rows: photons 100 ... 900, crlb_x 0.1 ... 0.02, frame 0 ... 4, sigma_x 1, 1, 2, 2, 3.
struct SmallTable {
  // Parallel to values: names[c] labels values[c], so a column added to one needs its partner at
  // the same index in the other, with five values.
  std::vector<std::string> names = {"frame", "photons", "crlb_x", "sigma_x", "notes_and_more"};
  std::vector<std::vector<double>> values = {
      {0, 1, 2, 3, 4}, {100, 300, 500, 700, 900}, {0.1, 0.08, 0.06, 0.04, 0.02}, {1, 1, 2, 2, 3},
      {1, 0, 1, 0, 1}};

  // Each view holds a bare pointer into values, so the table must outlive the views and its
  // columns must not be resized while they are in use.
  std::vector<ColumnView> Views() const {
    std::vector<ColumnView> views;
    for (size_t c = 0; c < names.size(); ++c) views.push_back({names[c], values[c].data()});
    return views;
  }
  std::vector<uint8_t> Keep(const std::string& expression) const {
    // 9 is neither of the two results, so a row the filter left unwritten shows up as a mismatch
    // instead of passing for dropped or kept.
    std::vector<uint8_t> keep(5, 9);
    FilterByExpression(expression, Views(), 5, keep.data());
    return keep;
  }
};

// keep holds one byte for each row of SmallTable, 1 for a row that stays and 0 for one that goes.
struct ExpressionCase {
  const char* expression;
  std::vector<uint8_t> keep;
};

TEST(ExpressionFilter, KeepsTheRowsEachExpressionSelects) {
  // The function case by hand: abs(photons - 500) is 400, 200, 0, 200, 400, so rows 1 to 3 are
  // below 250; sqrt(frame) > 1 then drops row 1, whose root is exactly 1, leaving rows 2 and 3. A
  // bare column counts as true where its value is nonzero.
  const ExpressionCase cases[] = {
      {"photons > 500", {0, 0, 0, 1, 1}},
      {"photons >= 500 && crlb_x < 0.05", {0, 0, 0, 1, 1}},
      {"photons > 200 and lpx < 0.07", {0, 0, 1, 1, 1}},          // alias of crlb_x
      {"sx == 2", {0, 0, 1, 1, 0}},                               // alias of sigma_x
      {"not photons > 500", {1, 1, 1, 0, 0}},                     // not spans the comparison
      {"not photons > 500 and frame > 0", {0, 1, 1, 0, 0}},       // (not a) and b
      {"frame == 0 or frame == 4 and photons < 500", {1, 0, 0, 0, 0}},  // and before or
      {"(frame == 0 or frame == 4) and photons > 500", {0, 0, 0, 0, 1}},
      {"not (frame < 2 or frame > 3)", {0, 0, 1, 1, 0}},
      {"not not frame == 1", {0, 1, 0, 0, 0}},
      {"frame < 2 or not sigma_x < 3 and photons > 0", {1, 1, 0, 0, 1}},
      {"notes_and_more", {1, 0, 1, 0, 1}},  // a column whose name holds `not` and `and`
      {"abs(photons - 500) < 250 and sqrt(frame) > 1", {0, 0, 1, 1, 0}},
      {"photons > 1e9", {0, 0, 0, 0, 0}},
  };
  const SmallTable table;
  for (const ExpressionCase& c : cases) EXPECT_EQ(table.Keep(c.expression), c.keep) << c.expression;
}

TEST(ExpressionFilter, RefusesWhatItCannotEvaluateAndWritesNothing) {
  // message is only a fragment that the error text must contain, so the rest of the wording can
  // change freely.
  const struct {
    const char* expression;
    const char* message;
  } cases[] = {
      {"photons >", "cannot parse"},
      {"(photons > 5", "cannot parse"},
      {"photons > 5 and", "cannot parse"},
      {"", "empty"},
      {"brightness > 5", "unknown column 'brightness'"},
      {"lpy < 0.1", "unknown column 'lpy'"},  // an alias of a column the table lacks
      {"photons = 5", "compare with '=='"},
      {"photons > 5, frame", "not one"},
      {"nosuchfunction(photons) > 1", "cannot parse"},
  };
  const SmallTable table;
  for (const auto& c : cases) {
    std::vector<uint8_t> keep(5, 9);
    try {
      FilterByExpression(c.expression, table.Views(), 5, keep.data());
      // Reached only if nothing was thrown; the failure is recorded without ending the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << c.expression << " was accepted";
    } catch (const ExpressionError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.expression << ": " << e.what();
    }
    // An expression must be refused before the first byte of keep is written, so all five still
    // hold 9.
    EXPECT_EQ(keep, std::vector<uint8_t>(5, 9)) << c.expression;
  }
}

TEST(ExpressionFilter, ExportRefusesNonFiniteValuesOfTheColumnsItReads) {
  SmallTable table;
  // Column 1, row 3 is a photons value; the message checked below counts rows from 0 as well.
  table.values[1][3] = NAN;
  // The exported function takes names and columns as separate pointer arrays matched by index;
  // both borrow from table, which has to stay alive and unchanged.
  std::vector<const char*> names;
  std::vector<const double*> columns;
  for (size_t c = 0; c < table.names.size(); ++c)
    names.push_back(table.names[c].c_str()), columns.push_back(table.values[c].data());
  std::vector<uint8_t> keep(5, 9);
  ClearLastError();
  EXPECT_EQ(Postprocess_FilterExpression("photons > 1", names.data(), columns.data(), 5, 5, keep.data()), -1);
  EXPECT_NE(std::string(GetLastErrorMessage()).find("row 3: photons is not finite"), std::string::npos)
      << GetLastErrorMessage();
  EXPECT_EQ(keep, std::vector<uint8_t>(5, 9));
  // Another column's NaN does not matter.
  EXPECT_EQ(Postprocess_FilterExpression("frame > 1", names.data(), columns.data(), 5, 5, keep.data()), 3);
  // Only the frame column is compared: photons now holds a NaN, which is unequal even to itself,
  // so comparing that column would fail although nothing was written.
  EXPECT_EQ(table.values[0], (std::vector<double>{0, 1, 2, 3, 4})) << "the input is never written";
}

TEST(DensityFilter, KeepsRowsWithEnoughNeighboursWithinTheRadius) {
  // A cluster of four rows within 0.3 px of each other, a pair 0.5 px apart, and a lone row.
  const std::vector<float> x = {0, 0.2f, 0.1f, 0.15f, 10, 10.5f, 30};
  const std::vector<float> y = {0, 0, 0.2f, 0.1f, 10, 10, 30};
  // A row does not count itself: each of the four cluster rows has three neighbours, so a minimum
  // of 3 keeps them and 4 drops them even at radius 0.5. Radius 100 spans the whole table, giving
  // each row the other six. A minimum of 0 keeps even the lone row.
  const struct {
    float radius;
    int minNeighbors;
    std::vector<uint8_t> keep;
  } cases[] = {{0.3f, 3, {1, 1, 1, 1, 0, 0, 0}},
               {0.3f, 1, {1, 1, 1, 1, 0, 0, 0}},
               {0.5f, 1, {1, 1, 1, 1, 1, 1, 0}},  // a pair exactly at the radius counts
               {0.5f, 4, {0, 0, 0, 0, 0, 0, 0}},
               {100, 6, {1, 1, 1, 1, 1, 1, 1}},
               {0.3f, 0, {1, 1, 1, 1, 1, 1, 1}}};
  for (const auto& c : cases) {
    std::vector<uint8_t> keep(x.size(), 9);
    const int64_t kept = FilterByDensity(x.data(), y.data(), int(x.size()), c.radius, c.minNeighbors, keep.data());
    EXPECT_EQ(keep, c.keep) << c.radius << " " << c.minNeighbors;
    // The return value is the number of rows kept, which must agree with the flags.
    EXPECT_EQ(kept, std::count(c.keep.begin(), c.keep.end(), 1));
  }
  std::vector<uint8_t> keep(x.size(), 9);
  // A radius of 0 is refused, as is the infinite coordinate below; both calls share this keep, so
  // the last check covers them together.
  EXPECT_EQ(Postprocess_FilterDensity(x.data(), y.data(), int(x.size()), 0, 1, keep.data()), -1);
  std::vector<float> bad = x;
  bad[2] = INFINITY;
  EXPECT_EQ(Postprocess_FilterDensity(bad.data(), y.data(), int(x.size()), 1, 1, keep.data()), -1);
  EXPECT_EQ(keep, std::vector<uint8_t>(x.size(), 9));
}

}  // namespace
}  // namespace pinpoint::postprocess
