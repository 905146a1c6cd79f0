#pragma once
// Points sorted into square cells, so that the points near a position are found by visiting the
// 3 x 3 cells around it. The grid keeps a copy of the points in cell order (cells row by row), so
// that a row of cells is one contiguous run of points.

#include "core/Vector.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace pinpoint {

class PointGrid {
 public:
  // Cells of at least `reach` (> 0) on a side, larger when the field would need more than 2^22
  // cells: Visit then still sees every point within `reach` of the position.
  PointGrid(const std::vector<float2>& points, double reach);

  // Calls f(index) for every point in the 3 x 3 cells around (x, y): a superset of the points
  // within `reach` of it.
  template <typename F>
  void Visit(double x, double y, const F& f) const {
    const int cx = Cell(x, x0_, columns_), cy = Cell(y, y0_, rows_);
    for (int gy = std::max(cy - 1, 0); gy <= std::min(cy + 1, rows_ - 1); ++gy)
      for (int gx = std::max(cx - 1, 0); gx <= std::min(cx + 1, columns_ - 1); ++gx) {
        const size_t c = size_t(gy) * columns_ + gx;
        for (int k = start_[c]; k < start_[c + 1]; ++k) f(order_[k]);
      }
  }

  // Calls f(begin, end) for each row of the 3 x 3 cells around (x, y), [begin, end) being the
  // positions in Sorted() of the points of that row's cells: the same points Visit sees.
  template <typename F>
  void VisitRows(double x, double y, const F& f) const {
    const int cx = Cell(x, x0_, columns_), cy = Cell(y, y0_, rows_);
    const int gx0 = std::max(cx - 1, 0), gx1 = std::min(cx + 1, columns_ - 1);
    if (gx0 > gx1) return;
    for (int gy = std::max(cy - 1, 0); gy <= std::min(cy + 1, rows_ - 1); ++gy) {
      const size_t row = size_t(gy) * columns_;
      const int begin = start_[row + gx0], end = start_[row + gx1 + 1];
      if (begin < end) f(begin, end);
    }
  }

  // The points in cell order, and for each the index of the point it is in the input.
  const std::vector<float2>& Sorted() const { return sorted_; }
  const std::vector<int>& Order() const { return order_; }

 private:
  int Cell(double v, double origin, int count) const {
    const double c = std::floor((v - origin) / cell_);
    return int(std::clamp(c, -1.0, double(count)));
  }

  double cell_ = 1, x0_ = 0, y0_ = 0;
  int columns_ = 1, rows_ = 1;
  std::vector<int> start_, order_;  // points of cell c: order_[start_[c] ... start_[c + 1])
  std::vector<float2> sorted_;      // sorted_[k] = points[order_[k]]
};

}  // namespace pinpoint
