// The frame-order scan shared by linking and NeNA: its runs of frames and its order against a
// stable sort, where a frame's run or a step back crosses a block of the parallel pass, and its
// row checks naming the first bad row whichever block holds it.

#include "postprocess/FrameOrder.h"
#include "SimulatedTables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace pinpoint::postprocess {
namespace {

using testing::Row;

// Rows whose frames are given; x records the row's index.
std::vector<LocalizationRow> Rows(const std::vector<int>& frames) {
  std::vector<LocalizationRow> rows;
  for (size_t i = 0; i < frames.size(); ++i) rows.push_back(Row(frames[i], float(i), 1, 0.1f));
  return rows;
}

TEST(FrameOrder, RunsAndOrderMatchAStableSortAcrossBlocks) {
  const int n = 3 * kBlockRows + 17;
  struct Case {
    const char* name;
    std::vector<int> frames;
  };
  std::vector<Case> cases;
  {
    // Sorted, one frame's run spanning the first block boundary and one ending right at the second.
    std::vector<int> f(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) f[size_t(i)] = i < kBlockRows - 5 ? i / 7 : i < 2 * kBlockRows ? 5000 : 6000 + i / 3;
    cases.push_back({"sorted, runs over block seams", f});
  }
  {
    // Sorted within every block, but the only step back is the first row of the third block.
    std::vector<int> f(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) f[size_t(i)] = i < 2 * kBlockRows ? i / 4 : (i - 2 * kBlockRows) / 4;
    cases.push_back({"step back at a block seam", f});
  }
  {
    // Blocks in reverse order with equal frames over seams: the stable order must keep row order.
    std::vector<int> f(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) f[size_t(i)] = (n - i) / 100;
    cases.push_back({"reversed", f});
  }
  cases.push_back({"one row", {3}});
  cases.push_back({"empty", {}});
  for (const Case& c : cases) {
    const std::vector<LocalizationRow> rows = Rows(c.frames);
    const int count = int(rows.size());
    const FrameOrder table(rows.data(), count, true);
    std::vector<int32_t> order(rows.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return rows[a].frame < rows[b].frame; });
    std::vector<int32_t> starts;
    for (int p = 0; p < count; ++p)
      if (p == 0 || rows[order[p]].frame != rows[order[p - 1]].frame) starts.push_back(p);
    starts.push_back(count);
    EXPECT_EQ(table.groupStart, starts) << c.name;
    bool same = true;
    for (int p = 0; p < count; ++p) same = same && table.RowOf(p) == order[size_t(p)];
    EXPECT_TRUE(same) << c.name;
    EXPECT_EQ(table.order.empty(), std::is_sorted(c.frames.begin(), c.frames.end())) << c.name;
  }
}

TEST(FrameOrder, ChecksNameTheFirstBadRowInAnyBlock) {
  const int n = 3 * kBlockRows;
  struct Case {
    const char* name;
    std::vector<int> bad;  // rows spoiled, in this order; the smallest must be named
    bool reversed;         // frames descending (the table is sorted afterwards)
    bool withPrecision;
    const char* field;
    const char* message;   // nullptr: the rows pass
  } cases[] = {
      {"x in the last block", {n - 1}, false, true, "x", "row 49151: x is not finite"},
      {"y, a later block spoiled first", {2 * kBlockRows + 3, kBlockRows + 9}, false, false, "y",
       "row 16393: y is not finite"},
      {"frame, table out of order", {kBlockRows}, true, false, "frame", "row 16384: frame is negative"},
      {"crlb_y", {kBlockRows - 1}, true, true, "crlbY", "row 16383: crlb_y is 0"},
      {"crlb_x not asked for", {5}, false, false, "crlbX", nullptr},
  };
  for (const Case& c : cases) {
    std::vector<int> frames(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) frames[size_t(i)] = c.reversed ? (n - i) / 3 : i / 3;
    std::vector<LocalizationRow> rows = Rows(frames);
    for (int i : c.bad) {
      const std::string f = c.field;
      LocalizationRow& r = rows[size_t(i)];
      if (f == "x") r.x = NAN;
      else if (f == "y") r.y = INFINITY;
      else if (f == "frame") r.frame = -1;
      else if (f == "crlbX") r.crlbX = 0;
      else r.crlbY = 0;
    }
    if (!c.message) {
      EXPECT_NO_THROW(FrameOrder(rows.data(), n, c.withPrecision)) << c.name;
      continue;
    }
    try {
      FrameOrder(rows.data(), n, c.withPrecision);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace pinpoint::postprocess
