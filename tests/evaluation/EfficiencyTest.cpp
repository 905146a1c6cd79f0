// Efficiency of an evaluation: values of the formula at hand-computed points, lateral and axial
// weights, and the inputs it refuses.

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(Efficiency, CombinesJaccardAndRmseAsTheFormulaSays) {
  const struct {
    float jaccard, rmseNm, alpha, efficiency;
  } cases[] = {
      {1, 0, GROUND_TRUTH_ALPHA_LATERAL, 100},
      {0.7f, 40, GROUND_TRUTH_ALPHA_LATERAL, 50},  // 100 - sqrt(30^2 + 40^2)
      {0.7f, 80, GROUND_TRUTH_ALPHA_AXIAL, 50},    // the axial RMSE weighs half
      {0, 0, GROUND_TRUTH_ALPHA_LATERAL, 0},
      {1, 150, GROUND_TRUTH_ALPHA_LATERAL, -50},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(GroundTruth_Efficiency(c.jaccard, c.rmseNm, c.alpha), c.efficiency, 1e-4)
        << c.jaccard << " " << c.rmseNm << " " << c.alpha;
}

TEST(Efficiency, RefusesValuesOutOfRange) {
  const float cases[][3] = {{1.5f, 10, 1}, {-0.1f, 10, 1}, {NAN, 10, 1}, {0.5f, -1, 1}, {0.5f, INFINITY, 1}, {0.5f, 10, -1}};
  for (const auto& c : cases) {
    ClearLastError();
    EXPECT_TRUE(std::isnan(GroundTruth_Efficiency(c[0], c[1], c[2])));
    EXPECT_STRNE(GetLastErrorMessage(), "");
  }
}

}  // namespace
