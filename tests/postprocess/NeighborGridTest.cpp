// Neighbour grids: every point within the radius of a query and no other, against a scan of all
// points, for point sets of the sizes where the grids change how they index (scan, rows of y,
// cells) and layouts that strain them (crowded rows, equal coordinates, far outliers).

#include "postprocess/NeighborGrid.h"
#include "postprocess/NeighborGridQuery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace pinpoint::postprocess {
namespace {

struct Points {
  std::vector<float> x, y;
};

enum class Layout { Uniform, OneRow, Stacked, Outlier };

Points Make(int n, Layout layout, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0, 40);
  Points p;
  for (int i = 0; i < n; ++i) {
    float x = u(rng), y = u(rng);
    if (layout == Layout::OneRow) y = 7.5f;                              // all in one row of y
    if (layout == Layout::Stacked) x = float(i % 3), y = float(i % 4) * 0.5f;  // many equal points
    if (layout == Layout::Outlier && i == 0) x = 5e4f, y = -3e4f;       // one far away
    p.x.push_back(x), p.y.push_back(y);
  }
  return p;
}

// The (index, squared distance) pairs within the radius, by a scan of all points.
std::vector<std::pair<int32_t, float>> Scan(const Points& p, float qx, float qy, float radius) {
  std::vector<std::pair<int32_t, float>> within;
  for (size_t i = 0; i < p.x.size(); ++i) {
    const float dx = p.x[i] - qx, dy = p.y[i] - qy, d2 = dx * dx + dy * dy;
    if (d2 <= radius * radius) within.emplace_back(int32_t(i), d2);
  }
  return within;
}

TEST(NeighborGrid, QueriesFindExactlyThePointsWithinTheRadius) {
  CellSortedPoints sorted;  // reused from set to set, as the linking does
  for (int n : {1, 5, 24, 25, 60, 512, 513, 3000})
    for (Layout layout : {Layout::Uniform, Layout::OneRow, Layout::Stacked, Layout::Outlier})
      for (float cell : {0.3f, 2.0f}) {
        const Points p = Make(n, layout, unsigned(n) * 7 + unsigned(layout));
        sorted.Build(p.x.data(), p.y.data(), n, cell);
        const NeighborGrid grid(p.x, p.y, cell);
        std::mt19937 rng{unsigned(n)};
        std::uniform_real_distribution<float> u(-5, 45);
        for (int q = 0; q < 60; ++q) {
          // Queries at points (distance 0, equal coordinates), between them and beyond the set.
          float qx = u(rng), qy = u(rng);
          if (q % 3 == 0) qx = p.x[size_t(q) % p.x.size()], qy = p.y[size_t(q) % p.y.size()];
          const float radius = q % 4 == 0 ? cell : cell * 0.37f * float(1 + q % 5);
          const auto expected = Scan(p, qx, qy, radius);
          for (int which = 0; which < 2; ++which) {
            std::vector<std::pair<int32_t, float>> found;
            auto visit = [&](int32_t i, float d2) { found.emplace_back(i, d2); };
            if (which == 0) sorted.ForEachWithin(qx, qy, radius, visit);
            else grid.ForEachWithin(qx, qy, radius, visit);
            std::sort(found.begin(), found.end());
            ASSERT_EQ(found, expected) << (which == 0 ? "cell-sorted points" : "grid") << ", n " << n
                                       << ", layout " << int(layout) << ", cell " << cell << ", query "
                                       << qx << " " << qy << " radius " << radius;
          }
        }
      }
}

}  // namespace
}  // namespace pinpoint::postprocess
