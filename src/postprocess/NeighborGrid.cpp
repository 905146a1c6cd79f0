#include "postprocess/NeighborGrid.h"

#include "core/StringUtil.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace pinpoint::postprocess {

NeighborGrid::NeighborGrid(const std::vector<float>& x, const std::vector<float>& y, float cellSize)
    : x_(x), y_(y), cell_(cellSize) {
  if (x.empty()) return;
  const auto [minX, maxX] = std::minmax_element(x.begin(), x.end());
  const auto [minY, maxY] = std::minmax_element(y.begin(), y.end());
  minX_ = *minX, minY_ = *minY;
  const double columns = std::floor((double(*maxX) - minX_) / cell_) + 1;
  const double rows = std::floor((double(*maxY) - minY_) / cell_) + 1;
  if (columns * rows > double(int64_t(1) << 40))
    throw std::invalid_argument(SPrintf(
        "a radius of %g is too small for the table's extent (%g x %g)", cellSize,
        double(*maxX) - minX_, double(*maxY) - minY_));
  columns_ = int64_t(columns), rows_ = int64_t(rows);
  std::vector<int64_t> keyOf(x.size());
  for (size_t i = 0; i < x.size(); ++i) keyOf[i] = CellY(y[i]) * columns_ + CellX(x[i]);
  points_.resize(x.size());
  std::iota(points_.begin(), points_.end(), 0);
  std::sort(points_.begin(), points_.end(), [&](int32_t a, int32_t b) { return keyOf[a] < keyOf[b]; });
  keys_.resize(x.size());
  for (size_t i = 0; i < x.size(); ++i) keys_[i] = keyOf[points_[i]];
}

namespace {
// The cell of a coordinate, held to [-1, count] so that far queries cannot overflow.
int64_t Cell(double offset, float cell, int64_t count) {
  return int64_t(std::clamp(std::floor(offset / cell), -1.0, double(count)));
}
}  // namespace

int64_t NeighborGrid::CellX(float x) const { return Cell(double(x) - minX_, cell_, columns_); }
int64_t NeighborGrid::CellY(float y) const { return Cell(double(y) - minY_, cell_, rows_); }

void CellSortedPoints::Build(const float* x, const float* y, int32_t n, float cellSize) {
  entries_.resize(size_t(n));
  cell_ = cellSize;
  // Up to kScanPoints a query scans all points; up to kStripPoints it scans the points of the
  // horizontal strip it covers, found by one binary search over the points in y order (a strip
  // holds a few points at such counts unless they crowd into a few rows); cells beyond.
  constexpr int32_t kScanPoints = 24, kStripPoints = 512;
  mode_ = n <= kScanPoints ? Mode::Scan : n <= kStripPoints ? Mode::Strip : Mode::Cells;
  if (mode_ != Mode::Cells) {
    for (int32_t i = 0; i < n; ++i) entries_[size_t(i)] = {0, x[i], y[i], i};
    if (mode_ == Mode::Strip)
      std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.y < b.y; });
    return;
  }
  const auto [minX, maxX] = std::minmax_element(x, x + n);
  const auto [minY, maxY] = std::minmax_element(y, y + n);
  minX_ = *minX, minY_ = *minY;
  const double columns = std::floor((double(*maxX) - minX_) / cell_) + 1;
  const double rows = std::floor((double(*maxY) - minY_) / cell_) + 1;
  if (columns * rows > double(int64_t(1) << 40))
    throw std::invalid_argument(SPrintf(
        "a radius of %g is too small for the table's extent (%g x %g)", cellSize,
        double(*maxX) - minX_, double(*maxY) - minY_));
  columns_ = int64_t(columns), rows_ = int64_t(rows);
  for (int32_t i = 0; i < n; ++i)
    entries_[size_t(i)] = {CellY(y[i]) * columns_ + CellX(x[i]), x[i], y[i], i};
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.key < b.key; });
}


}  // namespace pinpoint::postprocess
