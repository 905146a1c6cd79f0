// Structured samples: grids of sites and rings keep their geometry, lie on a lattice inside the
// frame's border, and samples that cannot be written or placed are refused.
#include <gtest/gtest.h>

#include <pinpoint/pinpoint.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace pinpoint::simulation {
namespace {

TEST(StructuredSample, GridsAndRingsHaveTheirGeometryInsideTheBorder) {
  StructuredSample grid;
  StructuredSample_Default(&grid, SampleStructure_Grid, 64, 48, 100);  // 4 x 3 sites 20 nm apart
  StructuredSample rings;
  StructuredSample_Default(&rings, SampleStructure_Rings, 64, 48, 100);  // 8 sites on 50 nm
  for (const StructuredSample* s : {&grid, &rings}) {
    const int perStructure = s == &grid ? 12 : 8;
    const int n = StructuredSample_Sites(s, nullptr, 0);
    ASSERT_GT(n, 0);
    ASSERT_EQ(n % perStructure, 0);
    std::vector<float> xyz(3 * size_t(n));
    ASSERT_EQ(StructuredSample_Sites(s, xyz.data(), n), n);
    // Structures 1 um apart: 6 x 4 of them fit between 4-pixel borders of 64 x 48 pixels.
    EXPECT_EQ(n / perStructure, 24);
    for (int first = 0; first < n; first += perStructure) {
      double cx = 0, cy = 0;
      for (int i = first; i < first + perStructure; ++i) cx += xyz[3 * i] / perStructure, cy += xyz[3 * i + 1] / perStructure;
      for (int i = first; i < first + perStructure; ++i) {
        const float x = xyz[3 * i], y = xyz[3 * i + 1];
        EXPECT_TRUE(x >= 4 && x <= 59 && y >= 4 && y <= 43) << x << ", " << y;
        EXPECT_EQ(xyz[3 * i + 2], 0.0f);
        double nearestNm = 1e9;
        for (int j = first; j < first + perStructure; ++j)
          if (j != i) nearestNm = std::min(nearestNm, 100.0 * std::hypot(x - xyz[3 * j], y - xyz[3 * j + 1]));
        if (s == &grid) {
          EXPECT_NEAR(nearestNm, 20.0, 1e-3);
        } else {
          EXPECT_NEAR(100 * std::hypot(x - cx, y - cy), 50.0, 1e-3);
          EXPECT_NEAR(nearestNm, 2 * 50 * std::sin(M_PI / 8), 1e-3);
        }
      }
    }
  }
  ClearLastError();
  std::vector<float> small(3);
  EXPECT_EQ(StructuredSample_Sites(&grid, small.data(), 1), -1);
  EXPECT_NE(std::string(GetLastErrorMessage()).find("more than the capacity of 1"), std::string::npos);
  StructuredSample tiny = grid;
  tiny.width = 8;
  EXPECT_EQ(StructuredSample_Sites(&tiny, nullptr, 0), -1);
  EXPECT_NE(std::string(GetLastErrorMessage()).find("no structure fits in a 8 x 48 frame"), std::string::npos);
  ClearLastError();
}

}  // namespace
}  // namespace pinpoint::simulation
