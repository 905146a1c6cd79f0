#pragma once
// Points binned into square cells, for "every point within r of here" queries. The cells are kept
// as one array of points sorted by cell key (row-major), so a query reads one contiguous run of the
// array per row of cells it covers: no per-cell allocation, and memory linear in the points.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pinpoint::postprocess {

// Square cells of the given size over the bounding box of a set of points, numbered row by row.
struct CellGrid {
  // The grid of the n points (x[i], y[i]), which must be finite (n > 0); cellSize > 0. Throws
  // std::invalid_argument when the extent would need more than 2^40 cells.
  static CellGrid Over(const float* x, const float* y, size_t n, float cellSize);

  // The cell of a coordinate, held to [-1, count] so that far queries cannot overflow.
  int64_t CellX(float x) const;
  int64_t CellY(float y) const;
  int64_t Key(float x, float y) const { return CellY(y) * columns + CellX(x); }

  float cell = 1, minX = 0, minY = 0;
  int64_t columns = 1, rows = 1;
};

class NeighborGrid {
 public:
  // Indexes the points (x[i], y[i]), which must be finite; cellSize > 0. Throws
  // std::invalid_argument when the extent would need more than 2^40 cells.
  NeighborGrid(const std::vector<float>& x, const std::vector<float>& y, float cellSize);

  // Calls visit(index, squaredDistance) for every point with squared distance <= radius^2 from
  // (px, py).
  template <typename Visit>
  void ForEachWithin(float px, float py, float radius, Visit&& visit) const;

 private:
  const std::vector<float>& x_;
  const std::vector<float>& y_;
  CellGrid grid_;
  std::vector<int64_t> keys_;   // sorted cell keys
  std::vector<int32_t> points_; // point index of each key
};

// The same queries over many small point sets in turn (one frame's localizations after another):
// the buffers are kept between builds, and each point is stored in cell order beside its
// coordinates, so a query reads contiguous memory. Sets of a few points are scanned whole, sets
// of some hundreds by rows of y (as many rows as points, at least a cell high: a query reads the
// rows its strip of y covers, found by arithmetic, no search), larger ones by square cells.
class CellSortedPoints {
 public:
  // Indexes the n points (x[i], y[i]), which must be finite; cellSize > 0. Throws
  // std::invalid_argument when the extent would need more than 2^40 cells.
  void Build(const float* x, const float* y, int32_t n, float cellSize);

  // Calls visit(index, squaredDistance) for every point with squared distance <= radius^2 from
  // (px, py).
  template <typename Visit>
  void ForEachWithin(float px, float py, float radius, Visit&& visit) const;

 private:
  struct Entry {
    int64_t key;
    float x, y;
    int32_t index;
  };

  // The row of a y coordinate, held to [0, rows - 1]; nondecreasing in y.
  int32_t Row(float y) const {
    const float f = (y - rowMinY_) * rowScale_;
    return f >= 0 ? (f < float(rowCount_) ? int32_t(f) : rowCount_ - 1) : 0;
  }

  std::vector<Entry> entries_;
  enum class Mode { Scan, Rows, Cells } mode_ = Mode::Scan;  // by the number of points
  CellGrid grid_;
  float rowMinY_ = 0, rowScale_ = 1;
  int32_t rowCount_ = 1;
  std::vector<int32_t> rowStart_;  // first entry of each row, then the entry count
  std::vector<int32_t> rowFill_;
};

}  // namespace pinpoint::postprocess

#include "postprocess/NeighborGridQuery.h"
