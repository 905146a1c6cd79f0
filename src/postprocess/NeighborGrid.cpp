/*
 * Sorts points so that those near each other in a row of cells, or in a band of y, lie in one
 * stretch of an array. CellGrid::Over fixes the grid from the bounding box, and its Key gives each
 * point the number to sort by. NeighborGrid does this once for a whole table, while
 * CellSortedPoints is rebuilt per set and uses keys only for the larger ones. The queries read the
 * mode, grid and row figures left by the build.
 */
#include "postprocess/NeighborGrid.h"

#include "core/StringUtil.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace pinpoint::postprocess {

CellGrid CellGrid::Over(const float* x, const float* y, size_t n, float cellSize) {
  CellGrid g;
  g.cell = cellSize;
  const auto [minX, maxX] = std::minmax_element(x, x + n);
  const auto [minY, maxY] = std::minmax_element(y, y + n);
  g.minX = *minX, g.minY = *minY;
  // The extra 1 gives the largest coordinate a cell: an extent of 10 with cells of 2 makes
  // floor(5) + 1 = 6 columns, and the maximum falls in column 5.
  const double columns = std::floor((double(*maxX) - g.minX) / g.cell) + 1;
  const double rows = std::floor((double(*maxY) - g.minY) / g.cell) + 1;
  // Tested while still in double, because converting a count beyond the range of int64_t would be
  // undefined.
  if (columns * rows > double(int64_t(1) << 40))
    throw std::invalid_argument(SPrintf(
        "a radius of %g is too small for the table's extent (%g x %g)", cellSize,
        double(*maxX) - g.minX, double(*maxY) - g.minY));
  g.columns = int64_t(columns), g.rows = int64_t(rows);
  return g;
}

// Keeps references to x and y, so both vectors must outlive the index and stay unchanged. Empty
// input stops before the bounding box, which has no minimum to read.
NeighborGrid::NeighborGrid(const std::vector<float>& x, const std::vector<float>& y, float cellSize)
    : x_(x), y_(y) {
  if (x.empty()) return;
  grid_ = CellGrid::Over(x.data(), y.data(), x.size(), cellSize);
  std::vector<int64_t> keyOf(x.size());
  for (size_t i = 0; i < x.size(); ++i) keyOf[i] = grid_.Key(x[i], y[i]);
  points_.resize(x.size());
  std::iota(points_.begin(), points_.end(), 0);
  std::sort(points_.begin(), points_.end(), [&](int32_t a, int32_t b) { return keyOf[a] < keyOf[b]; });
  keys_.resize(x.size());
  for (size_t i = 0; i < x.size(); ++i) keys_[i] = keyOf[points_[i]];
}

void CellSortedPoints::Build(const float* x, const float* y, int32_t n, float cellSize) {
  entries_.resize(size_t(n));
  // Up to kScanPoints a query scans all points; up to kRowPoints it scans the rows of y its strip
  // covers (a row holds about one point at such counts unless they crowd into a few); cells
  // beyond.
  constexpr int32_t kScanPoints = 24, kRowPoints = 512;
  mode_ = n <= kScanPoints ? Mode::Scan : n <= kRowPoints ? Mode::Rows : Mode::Cells;
  if (mode_ == Mode::Scan) {
    for (int32_t i = 0; i < n; ++i) entries_[size_t(i)] = {0, x[i], y[i], i};
    return;
  }
  if (mode_ == Mode::Rows) {
    const auto [minY, maxY] = std::minmax_element(y, y + n);
    rowMinY_ = *minY;
    // The cell size keeps the height above zero when every y is equal. For 100 points over 50 px
    // and a cell of 0.2, rows are 0.5 high; the topmost point computes row 100, which Row holds to
    // 99.
    const float height = std::max(cellSize, (*maxY - *minY) / float(n));
    rowScale_ = 1 / height;
    rowCount_ = n;
    // Counting sort by row: the rows' sizes, their starts, then the points in row order.
    rowStart_.assign(size_t(n) + 1, 0);
    for (int32_t i = 0; i < n; ++i) ++rowStart_[size_t(Row(y[i])) + 1];
    // Sizes were counted one slot ahead, so the running sum yields starts: rows of 2, 0 and 3
    // points go from 0, 2, 0, 3 to 0, 2, 2, 5.
    for (int32_t r = 0; r < n; ++r) rowStart_[size_t(r) + 1] += rowStart_[size_t(r)];
    // A separate copy advances as the points are placed, since the queries need rowStart_ intact.
    rowFill_.assign(rowStart_.begin(), rowStart_.end() - 1);
    for (int32_t i = 0; i < n; ++i) entries_[size_t(rowFill_[size_t(Row(y[i]))]++)] = {0, x[i], y[i], i};
    return;
  }
  grid_ = CellGrid::Over(x, y, size_t(n), cellSize);
  for (int32_t i = 0; i < n; ++i) entries_[size_t(i)] = {grid_.Key(x[i], y[i]), x[i], y[i], i};
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.key < b.key; });
}

}  // namespace pinpoint::postprocess
