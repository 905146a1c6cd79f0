/*
 * Answers radius queries in two stages: the square around the query circle selects stretches of
 * the sorted arrays, then the squared distance decides on each candidate. A stretch may therefore
 * be too wide, but never too narrow. Both classes share CellGrid's arithmetic, and the small sets
 * of CellSortedPoints do without it.
 */
#pragma once
// The grids' queries, inline for the callers' loops.

#include <algorithm>
#include <cmath>

namespace pinpoint::postprocess {

inline int64_t CellGrid::CellX(float x) const {
  // Clamped before the conversion, which is undefined for a double out of range. The values -1 and
  // columns mean just outside the grid, so a query wholly to the left gets x0 = 0 and x1 = -1, an
  // empty range.
  return int64_t(std::clamp(std::floor((double(x) - minX) / cell), -1.0, double(columns)));
}
inline int64_t CellGrid::CellY(float y) const {
  return int64_t(std::clamp(std::floor((double(y) - minY) / cell), -1.0, double(rows)));
}

template <typename Visit>
void NeighborGrid::ForEachWithin(float px, float py, float radius, Visit&& visit) const {
  if (keys_.empty()) return;
  const int64_t x0 = std::max<int64_t>(0, grid_.CellX(px - radius));
  const int64_t x1 = std::min<int64_t>(grid_.columns - 1, grid_.CellX(px + radius));
  const int64_t y0 = std::max<int64_t>(0, grid_.CellY(py - radius));
  const int64_t y1 = std::min<int64_t>(grid_.rows - 1, grid_.CellY(py + radius));
  const float r2 = radius * radius;
  for (int64_t cy = y0; cy <= y1; ++cy) {
    auto first = std::lower_bound(keys_.begin(), keys_.end(), cy * grid_.columns + x0);
    // Searching from first keeps last from falling before it when x1 < x0. With 6 columns, cy = 2
    // and cells 1 to 3, the run covers keys 13 to 15.
    auto last = std::upper_bound(first, keys_.end(), cy * grid_.columns + x1);
    for (auto it = first; it != last; ++it) {
      const int32_t j = points_[size_t(it - keys_.begin())];
      const float dx = x_[j] - px, dy = y_[j] - py, d2 = dx * dx + dy * dy;
      if (d2 <= r2) visit(j, d2);
    }
  }
}

// The order of visits depends on the mode, and points of equal key come in no fixed order, so a
// visitor should not let its result hang on the order.
template <typename Visit>
void CellSortedPoints::ForEachWithin(float px, float py, float radius, Visit&& visit) const {
  const float r2 = radius * radius;
  auto test = [&](const Entry& e) {
    const float dx = e.x - px, dy = e.y - py, d2 = dx * dx + dy * dy;
    if (d2 <= r2) visit(e.index, d2);
  };
  if (mode_ == Mode::Scan) {
    for (const Entry& e : entries_) test(e);
    return;
  }
  if (mode_ == Mode::Rows) {
    // The strip a little wider than the radius, against rounding: the distance decides.
    const float margin = radius * 1e-3f + std::abs(py) * 1e-6f;
    // Row holds both ends within the table, so a strip beyond the points still reads an edge row,
    // whose points the distance test then rejects.
    const auto first = entries_.begin() + rowStart_[size_t(Row(py - radius - margin))];
    const auto last = entries_.begin() + rowStart_[size_t(Row(py + radius + margin)) + 1];
    for (auto it = first; it != last; ++it) test(*it);
    return;
  }
  const int64_t x0 = std::max<int64_t>(0, grid_.CellX(px - radius));
  const int64_t x1 = std::min<int64_t>(grid_.columns - 1, grid_.CellX(px + radius));
  const int64_t y0 = std::max<int64_t>(0, grid_.CellY(py - radius));
  const int64_t y1 = std::min<int64_t>(grid_.rows - 1, grid_.CellY(py + radius));
  auto before = [](const Entry& e, int64_t key) { return e.key < key; };
  auto first = entries_.begin();
  for (int64_t cy = y0; cy <= y1; ++cy) {
    // Keys grow with cy, so each search can resume where the previous row's run began.
    first = std::lower_bound(first, entries_.end(), cy * grid_.columns + x0, before);
    for (auto it = first; it != entries_.end() && it->key <= cy * grid_.columns + x1; ++it) test(*it);
  }
}

}  // namespace pinpoint::postprocess
