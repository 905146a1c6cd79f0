// `pinpoint drift`: a table with a simulated drift comes back corrected, bad tables are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include "CommandRun.h"
#include "TempDir.h"
#include "io/LocalizationTable.h"

namespace pinpoint::cli {
namespace {

using testing::CommandRun;
using testing::ExpectRefused;
using testing::Pinpoint;
using testing::TempDir;

// 300 blinking emitters (on in 10 % of 600 frames) under a drift of about a pixel, localized with
// precision sigma; `sites` receives each localization's true emitter position.
LocalizationTable DriftingTable(float sigma, std::vector<std::pair<float, float>>& sites) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> position(0, 100), uniform(0, 1);
  std::normal_distribution<float> noise(0, sigma);
  std::vector<std::pair<float, float>> emitters(300);
  for (auto& e : emitters) e = {position(rng), position(rng)};
  LocalizationTable table;
  for (int f = 0; f < 600; ++f) {
    const float dx = 0.8f * std::sin(f / 200.0f), dy = 0.0015f * f;
    for (const auto& [x, y] : emitters)
      if (uniform(rng) < 0.1f) {
        Localization l{};
        l.frame = f;
        l.x = x + dx + noise(rng);
        l.y = y + dy + noise(rng);
        table.locs.push_back(l);
        sites.push_back({x, y});
      }
  }
  return table;
}

// RMS distance of the table's positions from the sites, after removing the mean offset.
double SpreadAroundSites(const LocalizationTable& t, const std::vector<std::pair<float, float>>& s) {
  double mx = 0, my = 0, sum = 0;
  for (size_t i = 0; i < s.size(); ++i) mx += t.locs[i].x - s[i].first, my += t.locs[i].y - s[i].second;
  mx /= s.size(), my /= s.size();
  for (size_t i = 0; i < s.size(); ++i)
    sum += std::pow(t.locs[i].x - s[i].first - mx, 2) + std::pow(t.locs[i].y - s[i].second - my, 2);
  return std::sqrt(sum / s.size());
}

TEST(DriftCommand, CorrectsATableAndPlotsTheDrift) {
  TempDir dir;
  const float sigma = 0.05f;
  std::vector<std::pair<float, float>> sites;
  const LocalizationTable table = DriftingTable(sigma, sites);
  SaveTable(table, dir / "locs.csv", TableFormat::Csv, 100);
  CommandRun run = Pinpoint("drift " + dir / "locs.csv" + " -o " + dir / "fixed.hdf5" +
                            " --segment-frames 50 --search-radius 0.5 --plot " + dir / "drift.png");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("12 segments"), std::string::npos) << run.output;
  const LocalizationTable fixed = LoadTable(dir / "fixed.hdf5", 100);
  ASSERT_EQ(fixed.locs.size(), table.locs.size());
  // Localization noise alone spreads the positions by sqrt(2) sigma; a drift residual r below
  // sigma adds in quadrature, so the corrected spread stays below sqrt(3) sigma. The drifting
  // table itself is spread far wider.
  EXPECT_GT(SpreadAroundSites(table, sites), 4 * sigma);
  EXPECT_LT(SpreadAroundSites(fixed, sites), std::sqrt(3.0) * sigma);
  for (size_t i = 0; i < fixed.locs.size(); ++i) ASSERT_EQ(fixed.locs[i].frame, table.locs[i].frame);
  std::ifstream png(dir / "drift.png", std::ios::binary);
  char signature[8] = {};
  png.read(signature, 8);
  EXPECT_EQ(std::string(signature, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST(DriftCommand, RefusesTablesItCannotCorrectAndWritesNothing) {
  TempDir dir;
  LocalizationTable gap;
  for (int frame : {0, 1, 350}) {
    Localization l{};
    l.frame = frame;
    l.x = l.y = 5;
    gap.locs.push_back(l);
  }
  SaveTable(gap, dir / "gap.csv", TableFormat::Csv, 100);
  SaveTable(LocalizationTable{}, dir / "empty.csv", TableFormat::Csv, 100);
  ExpectRefused(dir, {
      {"drift " + dir / "gap.csv -o " + dir / "out.csv", "localizations, at least 20 are needed: use longer segments"},
      {"drift " + dir / "empty.csv -o " + dir / "out.csv", "no localizations"},
      {"drift " + dir / "gap.csv -o " + dir / "out.csv --segment-frames -1", "--segment"},
      {"drift " + dir / "gap.csv -o " + dir / "out.csv --search-radius -1", "--radius"},
      {"drift " + dir / "gap.csv -o " + dir / "out.txt --segment-frames 400", "unknown table extension"},
  });
}

}  // namespace
}  // namespace pinpoint::cli
