// pinpoint evaluate's efficiency lines on hand-made truth: every error and every match is known,
// so the Jaccard index, the RMSEs and E = 100 - sqrt((100 - 100 J)^2 + alpha^2 RMSE^2) follow by
// hand (alpha 1/nm lateral, 0.5/nm axial).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "CommandRun.h"

namespace pinpoint::cli::testing {
namespace {

struct Case {
  const char* name;
  bool threeD;
  int falsePositives, missed;  // of 10 truth spots
};

TEST(EvaluateEfficiency, FollowsTheJaccardIndexAndTheRmseOfKnownErrors) {
  // Ten emitters, one per frame; each found one is off by (3, 4) nm and, in 3D, by 20 nm in z.
  // False positives lie 30 px from every emitter; missed emitters have no localization.
  const Case cases[] = {{"2D all found", false, 0, 0},
                        {"2D with false and missed", false, 2, 2},
                        {"3D all found", true, 0, 0},
                        {"3D with false and missed", true, 3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string truth = dir / "truth.csv", locs = dir / "locs.csv";
    {
      std::ofstream t(truth), l(locs);
      t << "frame,x,y,z,photons\n";
      l << "\"id\",\"frame\",\"x [nm]\",\"y [nm]\"" << (c.threeD ? ",\"z [nm]\"" : "")
        << ",\"crlb_x [nm]\",\"crlb_y [nm]\"" << (c.threeD ? ",\"crlb_z [nm]\"" : "") << "\n";
      int id = 0;
      for (int k = 0; k < 10; ++k) {
        const double x = 10 + 3 * k, y = 20, z = 0.1 * (k - 5);  // px, px, um
        t << k << ',' << x << ',' << y << ',' << z << ",1000\n";
        // CSV positions are nm from the image corner: (x + 0.5) px at 100 nm per px.
        if (k < 10 - c.missed)
          l << ++id << ',' << k + 1 << ',' << (x + 0.5) * 100 + 3 << ',' << (y + 0.5) * 100 + 4
            << (c.threeD ? "," + std::to_string(z * 1000 + 20) : "") << ",5,5" << (c.threeD ? ",30" : "")
            << "\n";
        if (k < c.falsePositives)
          l << ++id << ',' << k + 1 << ',' << (x + 0.5) * 100 << ',' << (y + 30.5) * 100
            << (c.threeD ? ",0" : "") << ",5,5" << (c.threeD ? ",30" : "") << "\n";
      }
    }
    const CommandRun run = Pinpoint("evaluate " + locs + " " + truth + " --radius 1.5");
    ASSERT_EQ(run.status, 0) << run.output;
    const double tp = 10 - c.missed, jaccard = tp / (tp + c.falsePositives + c.missed);
    EXPECT_NEAR(EvaluationValue(run.output, "jaccard"), jaccard, 1e-4) << run.output;
    const double lateral = 100 - std::hypot(100 - 100 * jaccard, 1.0 * 5);  // sqrt(3^2 + 4^2) nm
    EXPECT_NEAR(EvaluationValue(run.output, "efficiency lateral"), lateral, 0.01) << run.output;
    if (c.threeD) {
      EXPECT_NEAR(EvaluationValue(run.output, "rmse axial"), 0.020, 1e-4) << run.output;
      EXPECT_NE(run.output.find("(20.0 nm)"), std::string::npos) << run.output;
      const double axial = 100 - std::hypot(100 - 100 * jaccard, 0.5 * 20);
      EXPECT_NEAR(EvaluationValue(run.output, "efficiency axial"), axial, 0.01) << run.output;
    } else {
      EXPECT_EQ(run.output.find("axial"), std::string::npos) << run.output;
    }
  }
}

TEST(EvaluateEfficiency, NoMatchesGiveNoEfficiency) {
  // Every localization is 30 px from the truth: nothing matches, there is no RMSE to weigh.
  TempDir dir;
  const std::string truth = dir / "truth.csv", locs = dir / "locs.csv";
  {
    std::ofstream t(truth), l(locs);
    t << "frame,x,y,z,photons\n0,10,10,0,1000\n1,12,10,0,1000\n";
    l << "\"id\",\"frame\",\"x [nm]\",\"y [nm]\"\n1,1,1050,4050\n2,2,1250,4050\n";
  }
  const CommandRun run = Pinpoint("evaluate " + locs + " " + truth);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NEAR(EvaluationValue(run.output, "jaccard"), 0, 1e-6) << run.output;
  EXPECT_EQ(run.output.find("efficiency"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace pinpoint::cli::testing
