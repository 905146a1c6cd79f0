/*
 * Builds the grid by a counting sort: the bounding box fixes the cell size, points are counted per
 * cell, running sums turn the counts into offsets, and the indices are placed in cell order.
 */
#include "analysis/PointGrid.h"

namespace pinpoint {

PointGrid::PointGrid(const std::vector<float2>& points, double reach) {
  double x1 = 0, y1 = 0;
  if (!points.empty()) x0_ = x1 = points[0].x, y0_ = y1 = points[0].y;
  for (const float2& p : points) {
    x0_ = std::min(x0_, double(p.x)), x1 = std::max(x1, double(p.x));
    y0_ = std::min(y0_, double(p.y)), y1 = std::max(y1, double(p.y));
  }
  constexpr double kMaxCells = double(1 << 22);
  cell_ = std::max(reach, std::sqrt((x1 - x0_) * (y1 - y0_) / kMaxCells));
  // Limits each side as well, since a long thin field has almost no area to trigger the limit
  // above.
  cell_ = std::max({cell_, (x1 - x0_) / 4096, (y1 - y0_) / 4096});
  columns_ = int((x1 - x0_) / cell_) + 1;
  rows_ = int((y1 - y0_) / cell_) + 1;
  start_.assign(size_t(columns_) * rows_ + 1, 0);
  std::vector<int> cellOf(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    const int cx = std::min(int((points[i].x - x0_) / cell_), columns_ - 1);
    const int cy = std::min(int((points[i].y - y0_) / cell_), rows_ - 1);
    cellOf[i] = cy * columns_ + cx;
    // Counted one slot ahead, so that after summing start_[c] is the number of points before cell
    // c: counts 2, 0, 3 become 0, 2, 2, 5.
    ++start_[size_t(cellOf[i]) + 1];
  }
  for (size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
  order_.resize(points.size());
  std::vector<int> fill(start_.begin(), start_.end() - 1);
  // Advances a copy of the offsets, leaving start_ intact; points of one cell keep their input
  // order.
  for (size_t i = 0; i < points.size(); ++i) order_[fill[cellOf[i]]++] = int(i);
  sorted_.resize(points.size());
  for (size_t k = 0; k < points.size(); ++k) sorted_[k] = points[order_[k]];
}

}  // namespace pinpoint
