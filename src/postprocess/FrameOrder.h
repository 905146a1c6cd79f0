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

// Every row with a frame >= 0 and a finite position, and (withPrecision) a positive finite
// lateral CRLB: checked in parallel; on a failure the checks run again in order for the first bad
// row's message.
inline void RequireTableRows(const LocalizationRow* rows, int numRows, bool withPrecision) {
  const int blocks = (numRows + kBlockRows - 1) / kBlockRows;
  std::vector<char> bad(static_cast<size_t>(blocks), 0);
  detail::ParallelFor(size_t(blocks), [&](size_t b) {
    const int end = std::min(numRows, int(b + 1) * kBlockRows);
    bool ok = true;
    for (int i = int(b) * kBlockRows; i < end; ++i) {
      const LocalizationRow& r = rows[i];
      ok &= r.frame >= 0 && std::isfinite(r.x) && std::isfinite(r.y);
      if (withPrecision)
        ok &= r.crlbX > 0 && std::isfinite(r.crlbX) && r.crlbY > 0 && std::isfinite(r.crlbY);
    }
    bad[b] = !ok;
  });
  if (std::find(bad.begin(), bad.end(), 1) == bad.end()) return;
  RequireFinitePositions(rows, numRows);
  if (withPrecision) RequireLateralPrecision(rows, numRows);
}

// The localizations in frame order: position p is row order[p], or row p when the table is in
// frame order already (localizers write it so); groupStart holds the first position of each
// frame's run, then the row count.
struct FrameOrder {
  const LocalizationRow* rows = nullptr;
  std::vector<int32_t> order;
  std::vector<int32_t> groupStart;

  FrameOrder(const LocalizationRow* r, int numRows) : rows(r) {
    const int blocks = (numRows + kBlockRows - 1) / kBlockRows;
    std::vector<char> sorted(size_t(blocks), 1);
    std::vector<std::vector<int32_t>> starts(static_cast<size_t>(blocks));
    detail::ParallelFor(size_t(blocks), [&](size_t b) {
      const int begin = int(b) * kBlockRows, end = std::min(numRows, begin + kBlockRows);
      for (int i = begin; i < end; ++i)
        if (i == 0 || rows[i].frame != rows[i - 1].frame) {
          if (i > 0 && rows[i].frame < rows[i - 1].frame) sorted[b] = 0;
          starts[b].push_back(i);
        }
    });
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
