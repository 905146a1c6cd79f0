#pragma once
// A localization table in frame order, for the steps that take frames one after another (linking,
// NeNA): the rows' own order when they are sorted by frame already, as localizers write them.

#include "core/WorkerPool.h"
#include "postprocess/TableChecks.h"

#include <pinpoint/localizer.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

namespace pinpoint::postprocess {

// Runs of rows for the checks and scans that run in parallel.
constexpr int kBlockRows = 1 << 14;

// The localizations in frame order: position p is row order[p], or row p when the table is in
// frame order already (localizers write it so); groupStart holds the first position of each
// frame's run, then the row count.
//
// The rows are checked in the same parallel pass that finds the frames' runs (one read of the
// table, not two): every row needs a frame >= 0 and a finite position, and (withPrecision) a
// positive finite lateral CRLB. On a failure the checks run again in order for the first bad
// row's message (std::invalid_argument), before anything is sorted.
struct FrameOrder {
  const LocalizationRow* rows = nullptr;
  std::vector<int32_t> order;
  std::vector<int32_t> groupStart;

  FrameOrder(const LocalizationRow* r, int numRows, bool withPrecision) : rows(r) {
    const int blocks = (numRows + kBlockRows - 1) / kBlockRows;
    std::vector<char> sorted(size_t(blocks), 1), bad(size_t(blocks), 0);
    std::vector<std::vector<int32_t>> starts(static_cast<size_t>(blocks));
    detail::ParallelFor(size_t(blocks), [&](size_t b) {
      const int begin = int(b) * kBlockRows, end = std::min(numRows, begin + kBlockRows);
      bool ok = true;
      for (int i = begin; i < end; ++i) {
        const LocalizationRow& row = rows[i];
        ok &= row.frame >= 0 && std::isfinite(row.x) && std::isfinite(row.y);
        if (withPrecision)
          ok &= row.crlbX > 0 && std::isfinite(row.crlbX) && row.crlbY > 0 && std::isfinite(row.crlbY);
        if (i == 0 || row.frame != rows[i - 1].frame) {
          if (i > 0 && row.frame < rows[i - 1].frame) sorted[b] = 0;
          starts[b].push_back(i);
        }
      }
      bad[b] = !ok;
    });
    if (std::find(bad.begin(), bad.end(), 1) != bad.end()) {
      RequireFinitePositions(rows, numRows);
      if (withPrecision) RequireLateralPrecision(rows, numRows);
    }
    if (std::find(sorted.begin(), sorted.end(), 0) == sorted.end()) {
      for (const auto& s : starts) groupStart.insert(groupStart.end(), s.begin(), s.end());
    } else {
      order.resize(size_t(numRows));
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(),
                       [&](int32_t a, int32_t b) { return rows[a].frame < rows[b].frame; });
      for (int p = 0; p < numRows; ++p)
        if (p == 0 || rows[order[size_t(p)]].frame != rows[order[size_t(p - 1)]].frame)
          groupStart.push_back(p);
    }
    groupStart.push_back(numRows);
  }
  int32_t RowOf(int32_t p) const { return order.empty() ? p : order[size_t(p)]; }
  const LocalizationRow& At(int32_t p) const { return rows[RowOf(p)]; }
  int Frame(size_t group) const { return At(groupStart[group]).frame; }
};

}  // namespace pinpoint::postprocess
