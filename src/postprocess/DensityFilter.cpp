/*
 * Counts neighbours with one radius query per row on a shared constant grid, in parallel, and
 * copies the verdicts to keep only after the work that can throw.
 */
#include "postprocess/DensityFilter.h"

#include "core/ArgumentChecks.h"
#include "core/StringUtil.h"
#include "core/WorkerPool.h"
#include "postprocess/NeighborGrid.h"

#include <cmath>
#include <vector>

namespace pinpoint::postprocess {

int64_t FilterByDensity(const float* x, const float* y, int numRows, float radius, int minNeighbors,
                        uint8_t* keep) {
  RequirePositiveFinite(radius, "radius");
  RequireNotNegative(minNeighbors, "minNeighbors");
  RequireNotNegative(numRows, "numRows");
  if (numRows == 0) return 0;
  RequireNotNull(x, "x");
  RequireNotNull(y, "y");
  RequireNotNull(keep, "keep");
  for (int i = 0; i < numRows; ++i)
    if (!std::isfinite(x[i]) || !std::isfinite(y[i]))
      throw std::invalid_argument(SPrintf("row %d: position (%g, %g) is not finite", i, x[i], y[i]));
  const std::vector<float> xs(x, x + numRows), ys(y, y + numRows);
  const NeighborGrid grid(xs, ys, radius);
  // One byte per row lets the parts write their own elements at the same time without a race.
  std::vector<uint8_t> dense(static_cast<size_t>(numRows), 0);
  const size_t parts = size_t(4 * detail::PoolConcurrency());
  detail::ParallelFor(parts, [&](size_t part) {
    // Integer division makes the ranges meet without gap or overlap: 10 rows in 8 parts give part
    // 3 rows 3 and 4. With fewer rows than parts some ranges are empty.
    for (size_t i = part * size_t(numRows) / parts; i < (part + 1) * size_t(numRows) / parts; ++i) {
      int neighbors = -1;  // the row itself is within the radius
      grid.ForEachWithin(xs[i], ys[i], radius, [&](int32_t, float) { ++neighbors; });
      dense[i] = neighbors >= minNeighbors;
    }
  });
  int64_t kept = 0;
  for (int i = 0; i < numRows; ++i) kept += keep[i] = dense[size_t(i)];
  return kept;
}

}  // namespace pinpoint::postprocess
