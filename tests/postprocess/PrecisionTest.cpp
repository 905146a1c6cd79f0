// The table's precision and resolution on simulated blinking: NeNA against the simulated precision,
// FRC against its expectation for the simulated sites, and the inputs each refuses.

#include "DeviceTest.h"
#include "postprocess/Frc.h"
#include "postprocess/Nena.h"
#include "SimulatedTables.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace pinpoint::postprocess {
namespace {

TEST(Nena, FindsTheSimulatedPrecisionWithinTenPercent) {
  for (const float precision : {0.08f, 0.2f}) {
    const auto table = testing::SimulateBlinking(testing::RandomSites(300, 100, 3), 1000, 3, 2, precision, 5);
    const NenaFit fit = EstimateNena(table.rows.data(), int(table.rows.size()), {});
    EXPECT_NEAR(fit.precision, precision, 0.1 * precision);
    EXPECT_GT(fit.pairs, 1000);
    EXPECT_EQ(fit.histogram.size(), fit.model.size());
  }
}

TEST(Nena, HistogramCountsEveryNearestNeighbourOfTheNextFrame) {
  // 60 000 rows (the search runs over several runs of frames side by side), frames in the table's
  // order and reversed: the histogram must count, for each localization, the distance to its
  // nearest localization of the next frame within the radius, as a search over all pairs finds it.
  const auto table = testing::SimulateBlinking(testing::RandomSites(300, 40, 21), 2000, 3, 1, 0.1f, 22);
  ASSERT_GT(table.rows.size(), 50000u);
  const float radius = 0.6f;
  const int bins = 30;
  std::map<int, std::vector<const LocalizationRow*>> byFrame;
  for (const LocalizationRow& r : table.rows) byFrame[r.frame].push_back(&r);
  std::vector<double> expected(bins, 0);
  int pairs = 0;
  for (const auto& [frame, here] : byFrame) {
    const auto next = byFrame.find(frame + 1);
    if (next == byFrame.end()) continue;
    for (const LocalizationRow* a : here) {
      double best = -1;
      for (const LocalizationRow* b : next->second) {
        const double d = std::hypot(double(b->x) - a->x, double(b->y) - a->y);
        if (d <= radius && (best < 0 || d < best)) best = d;
      }
      if (best >= 0) ++pairs, expected[std::min(bins - 1, int(best / (radius / bins)))] += 1;
    }
  }
  const std::vector<LocalizationRow> reversed(table.rows.rbegin(), table.rows.rend());
  for (const auto* rows : {&table.rows, &reversed}) {
    const NenaFit fit = EstimateNena(rows->data(), int(rows->size()), {radius, bins});
    ASSERT_EQ(fit.pairs, pairs);
    ASSERT_EQ(int(fit.histogram.size()), bins);
    for (int k = 0; k < bins; ++k)  // counts, up to distances within rounding of a bin's edge
      EXPECT_NEAR(fit.histogram[size_t(k)] * pairs * (radius / bins), expected[size_t(k)], 2) << "bin " << k;
  }
}

TEST(Nena, RefusesTablesWithoutPairsOrPositions) {
  using testing::Row;
  const struct {
    const char* name;
    std::vector<LocalizationRow> rows;
    const char* message;
  } cases[] = {
      {"one row", {Row(0, 1, 1, 0.1f)}, "at least 2"},
      {"no adjacent frames", {Row(0, 1, 1, 0.1f), Row(2, 1, 1, 0.1f), Row(4, 1, 1, 0.1f)}, "at least 20"},
      {"NaN y", {Row(0, 1, 1, 0.1f), Row(1, 1, NAN, 0.1f)}, "y is not finite"},
      {"no precision", {Row(0, 1, 1, 0), Row(1, 1, 1, 0)}, "crlb_x is 0"},
  };
  for (const auto& c : cases) {
    NenaResult result{};
    std::vector<float> histogram(4, -7);
    const NenaSettings settings{0, 0};
    ClearLastError();
    EXPECT_EQ(Postprocess_Nena(c.rows.data(), int(c.rows.size()), &settings, &result, histogram.data(), nullptr, 4), -1) << c.name;
    EXPECT_NE(std::string(GetLastErrorMessage()).find(c.message), std::string::npos) << c.name << ": " << GetLastErrorMessage();
    EXPECT_EQ(histogram, std::vector<float>(4, -7));
  }
}

// For sites with 2K localizations each, split at random between the halves, each with Gaussian
// precision s, the expected ring correlation is (K - 1/2) e / (1 + (K - 1/2) e), e =
// exp(-4 pi^2 s^2 q^2) (cross terms of a site's localizations against its self terms); it falls to
// 1/7 at 1/q = 2 pi s / sqrt(ln(6K - 3)).
double ExpectedFrcResolution(double precision, double locsPerSite) {
  return 2 * M_PI * precision / std::sqrt(std::log(6 * (locsPerSite / 2) - 3));
}

// Sites at random (a lattice would leave the rings below its first Bragg peak with noise alone).
TEST(Frc, ResolutionOfSimulatedSitesMatchesItsExpectationWithinTenPercent) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  const auto sites = testing::RandomSites(900, 100, 17);
  for (const float precision : {0.1f, 0.25f}) {
    const auto table = testing::SimulateBlinking(sites, 4000, 3, 5, precision, 21);
    const double locsPerSite = double(table.rows.size()) / sites.size();
    const FrcCurve frc = ComputeFrc(table.rows.data(), int(table.rows.size()), {0, 50});
    const double expected = ExpectedFrcResolution(precision, locsPerSite);
    EXPECT_NEAR(frc.resolution, expected, 0.1 * expected) << "precision " << precision;
    EXPECT_NEAR(frc.correlation[1], 1, 0.05);
  }
}

TEST(Frc, RefusesTablesItCannotSplitOrRender) {
  using testing::Row;
  std::vector<LocalizationRow> oneHalf = {Row(0, 1, 1, 0.1f), Row(5, 2, 2, 0.1f)};
  std::vector<LocalizationRow> wide = {Row(0, 0, 0, 0.1f), Row(100, 5000, 0, 0.1f)};
  const struct {
    const char* name;
    std::vector<LocalizationRow> rows;
    FrcSettings settings;
    const char* message;
  } cases[] = {{"one half", oneHalf, {0, 100}, "both halves"},
               {"image too large", wide, {0.01f, 100}, "more than 2048"},
               {"one row", {Row(0, 1, 1, 0.1f)}, {0, 100}, "at least 2"},
               {"NaN", {Row(0, NAN, 1, 0.1f), Row(200, 1, 1, 0.1f)}, {0, 100}, "x is not finite"}};
  for (const auto& c : cases) {
    float resolution = -7;
    ClearLastError();
    EXPECT_EQ(Postprocess_Frc(c.rows.data(), int(c.rows.size()), &c.settings, &resolution, nullptr, nullptr, 0), -1);
    EXPECT_NE(std::string(GetLastErrorMessage()).find(c.message), std::string::npos) << c.name << ": " << GetLastErrorMessage();
    EXPECT_EQ(resolution, -7);
  }
}

}  // namespace
}  // namespace pinpoint::postprocess
