// `pinpoint simulate --structure grid|rings`: every emitter of the truth sits on a site of the
// structured sample, and the random-placement options are refused beside it.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "CommandRun.h"
#include "TempDir.h"
#include "io/TruthTable.h"
#include "pinpoint/pinpoint.h"

namespace pinpoint::cli {
namespace {

using testing::CommandRun;
using testing::Pinpoint;
using testing::TempDir;

// Runs `pinpoint simulate` into a fresh folder and checks what it writes or refuses. The first
// test rebuilds each case's sample through the library's C functions, asks that sample for its
// sites and looks up every emitter of the truth file among them. The second passes pairs of
// command line and expected message text to a shared helper.
TEST(StructureCommand, TruthPositionsAreTheSamplesSites) {
  struct Case {
    std::string options;
    int32_t structure;
  };
  for (const Case& c : {Case{"--structure grid --site-spacing 25 --grid-sites 3 2", SampleStructure_Grid},
                        Case{"--structure rings --ring-radius 60 --ring-sites 6", SampleStructure_Rings}}) {
    SCOPED_TRACE(c.options);
    TempDir dir;
    CommandRun run = Pinpoint("simulate -o " + dir / "m.tif --truth " + dir / "t.csv --width 32 --height 24 "
                              "--pixelsize 100 --frames 60 --duty-cycle 0.2 --border 3 " + c.options);
    ASSERT_EQ(run.status, 0) << run.output;
    StructuredSample sample;
    StructuredSample_Default(&sample, c.structure, 32, 24, 100);
    // These values repeat the option strings and the command line above. Change both sides
    // together, or the expected sites move away from the simulated ones.
    sample.siteSpacingNm = 25, sample.sitesX = 3, sample.sitesY = 2;
    sample.radiusNm = 60, sample.sitesPerRing = 6, sample.border = 3;
    // A null buffer of length 0 asks only for the count, which then sizes a buffer of three floats
    // per site.
    const int n = StructuredSample_Sites(&sample, nullptr, 0);
    ASSERT_GT(n, 0) << GetLastErrorMessage();
    std::vector<float> sites(3 * size_t(n));
    ASSERT_EQ(StructuredSample_Sites(&sample, sites.data(), n), n);
    EXPECT_NE(run.output.find(std::to_string(n) + " emitters"), std::string::npos) << run.output;

    std::set<int> seen;
    for (const GroundTruthSpot& spot : LoadTruthCsv(dir / "t.csv")) {
      int nearest = -1;
      // Only x and y are compared; nearest stays -1 when no site lies within 1e-3.
      for (int i = 0; i < n; ++i)
        if (std::hypot(spot.x - sites[3 * i], spot.y - sites[3 * i + 1]) < 1e-3f) nearest = i;
      ASSERT_GE(nearest, 0) << "an emitter at " << spot.x << ", " << spot.y << " is on no site";
      seen.insert(nearest);
    }
    // The set counts a site once however often it emits. With n = 10 the bound is 30 / 4 = 7, so 8
    // distinct sites are needed.
    EXPECT_GT(seen.size(), size_t(n) * 3 / 4);  // 60 frames at duty cycle 0.2 reach most sites
  }
}

TEST(StructureCommand, RandomPlacementOptionsAreRefusedBesideAStructure) {
  TempDir dir;
  const std::string simulate = "simulate -o " + dir / "m.tif --truth " + dir / "t.csv ";
  // The last row's options are allowed together; that refusal depends on the image size.
  testing::ExpectRefused(dir, {
      {simulate + "--structure grid --emitters 10", "--emitters excludes --structure"},
      {simulate + "--structure grid --density 1", "--density excludes --structure"},
      {simulate + "--structure lines", "--structure"},
      {simulate + "--ring-radius 40", "--ring-radius requires --structure"},
      {simulate + "--structure rings --width 8 --height 8", "no structure fits"},
  });
}

}  // namespace
}  // namespace pinpoint::cli
