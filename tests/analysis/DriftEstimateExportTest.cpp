// Drift_Estimate refuses what it cannot use, writes nothing then, and its nearest-neighbour
// method is Drift_Correct's curve.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "analysis/DriftSimulation.h"
#include <pinpoint/pinpoint.h>

namespace pinpoint {
namespace {

// Drives Drift_Estimate with a small simulated table held as separate columns, which a test can
// alter one value at a time. The first test spoils one thing per case and expects a return of 0, a
// fitting message and untouched outputs, then goes through missing arrays and records. The second
// uses good input: it checks the z drift found from fiducials and compares the nearest-neighbour
// curve with the one Drift_Correct returns. Both start from SmallTable and Defaults, whose 400
// frames and 100-frame segments fix the frame and segment numbers quoted in the expected messages.
struct Table {
  std::vector<float> x, y, z;
  std::vector<int> frame;
  int numFrames;
};

// The simulation supplies x, y and frame; z is filled with zeros to the same length, so the
// columns stay parallel and a test that wants depth can overwrite it.
Table SmallTable() {
  testing::DriftScenario s;
  s.frames = 400;
  s.sites = 200;
  s.fiducials = 2;
  const testing::DriftTable t = testing::SimulateDriftingTable(s);
  return {t.x, t.y, std::vector<float>(t.x.size(), 0.0f), t.frame, s.frames};
}

// Takes the library's defaults for the method and fixes the segment length at 100, so 400 frames
// make four segments and segment 1 covers frames 100 to 199.
DriftSettings Defaults(int method) {
  DriftSettings s;
  EXPECT_EQ(Drift_DefaultSettings(method, &s), 1);
  s.segmentFrames = 100;
  return s;
}

// One way to spoil a call that would otherwise use the RCC defaults. The spoil function may change
// the table, the settings, the picked x, y pairs and whether z is passed at all; message is a part
// of the expected error text.
struct BadCase {
  const char* what;
  std::function<void(Table&, DriftSettings&, std::vector<float>& picked, bool& withZ)> spoil;
  const char* message;
};

TEST(DriftEstimateExport, RefusesBadInputWithAMessageAndWritesNothing) {
  const std::vector<BadCase> cases = {
      {"NaN position", [](Table& t, DriftSettings&, auto&, bool&) { t.x[17] = NAN; },
       "localization 17 has a position that is not finite"},
      {"infinite z", [](Table& t, DriftSettings& s, auto&, bool& z) {
         // The method has to change along with z, since z passed with the default RCC method is
         // refused for that reason alone, as a later case shows.
         s.method = DRIFT_METHOD_FIDUCIALS, z = true, t.z[3] = INFINITY; },
       "localization 3 has a position that is not finite"},
      {"frame past the end", [](Table& t, DriftSettings&, auto&, bool&) { t.frame[5] = 400; },
       "localization 5 is in frame 400, outside [0, 400)"},
      {"short segment", [](Table& t, DriftSettings&, auto&, bool&) {
         // Moves the localizations of segment 1 into frame 99, the last frame of segment 0, except
         // those of frame 150. The segment is left sparse rather than empty, and the expected text
         // stops before the count.
         for (size_t i = 0; i < t.x.size(); ++i)
           if (t.frame[i] >= 100 && t.frame[i] < 200 && t.frame[i] != 150) t.frame[i] = 99;
       },
       "segment 1 (frames 100 to 199) has"},
      {"one segment", [](Table&, DriftSettings& s, auto&, bool&) { s.segmentFrames = 400; },
       "one segment"},
      {"unknown method", [](Table&, DriftSettings& s, auto&, bool&) { s.method = 9; },
       "unknown drift method 9"},
      {"pixel size 0", [](Table&, DriftSettings& s, auto&, bool&) { s.pixelSize = 0; },
       "pixelSize must be positive"},
      {"NaN radius", [](Table&, DriftSettings& s, auto&, bool&) {
         s.method = DRIFT_METHOD_AIM, s.radius = NAN; },
       "radius must be positive"},
      {"fraction above 1", [](Table&, DriftSettings& s, auto&, bool&) {
         s.method = DRIFT_METHOD_FIDUCIALS, s.minFrameFraction = 1.5f; },
       "minFrameFraction must be in (0, 1]"},
      {"negative segment", [](Table&, DriftSettings& s, auto&, bool&) { s.segmentFrames = -1; },
       "segmentFrames must not be negative"},
      {"z with rcc", [](Table&, DriftSettings&, auto&, bool& z) { z = true; },
       "z drift is measured by the fiducial method only"},
      {"image too large", [](Table& t, DriftSettings& s, auto&, bool&) {
         // One position at 1e6 with pixels of 0.01 stretches the table over about 1e8 pixels along
         // x.
         t.x[0] = 1e6f, s.pixelSize = 0.01f; },
       "use a larger pixelSize"},
      {"no fiducial", [](Table&, DriftSettings& s, auto&, bool&) {
         // A fraction of 1 is inside the allowed range (0, 1], so this case passes the range check
         // and must fail in the search for fiducials.
         s.method = DRIFT_METHOD_FIDUCIALS, s.minFrameFraction = 1; },
       "no fiducial found"},
      {"picked nowhere", [](Table&, DriftSettings& s, std::vector<float>& p, bool&) {
         s.method = DRIFT_METHOD_FIDUCIALS, p = {-50, -50}; },
       "picked position 0 (-50, -50) has localizations"},
      {"picked for aim", [](Table&, DriftSettings& s, std::vector<float>& p, bool&) {
         s.method = DRIFT_METHOD_AIM, p = {5, 5}; },
       "picked positions are for the fiducial method only"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh table and settings, so what one case spoils cannot reach the next.
    Table t = SmallTable();
    DriftSettings s = Defaults(DRIFT_METHOD_RCC);
    std::vector<float> picked;
    bool withZ = false;
    c.spoil(t, s, picked, withZ);
    // Three values per frame leave room for x, y and z whichever way the case calls; -7 marks
    // entries that were not written.
    std::vector<float> drift(3 * size_t(t.numFrames), -7.0f);
    DriftSummary summary{-1, -1, -1, -1};
    ClearLastError();
    // The picked count is in positions, not floats: {-50, -50} is passed as 1. Without picked
    // positions the call gets null and 0.
    EXPECT_EQ(Drift_Estimate(t.x.data(), t.y.data(), withZ ? t.z.data() : nullptr, t.frame.data(),
                             int(t.x.size()), &s, picked.empty() ? nullptr : picked.data(),
                             int(picked.size() / 2), t.numFrames, drift.data(), &summary),
              0);
    EXPECT_NE(std::string(GetLastErrorMessage()).find(c.message), std::string::npos)
        << GetLastErrorMessage();
    for (float v : drift) ASSERT_EQ(v, -7.0f);
    EXPECT_EQ(summary.segments, -1);
  }
  // Missing arrays and records.
  Table t = SmallTable();
  DriftSettings s = Defaults(DRIFT_METHOD_AIM);
  std::vector<float> drift(2 * size_t(t.numFrames));
  const int n = int(t.x.size());
  EXPECT_EQ(Drift_Estimate(t.x.data(), nullptr, nullptr, t.frame.data(), n, &s, nullptr, 0,
                           t.numFrames, drift.data(), nullptr), 0);
  EXPECT_STREQ(GetLastErrorMessage(), "y is null");
  EXPECT_EQ(Drift_Estimate(t.x.data(), t.y.data(), nullptr, t.frame.data(), 0, &s, nullptr, 0,
                           t.numFrames, drift.data(), nullptr), 0);
  EXPECT_NE(std::string(GetLastErrorMessage()).find("no localizations"), std::string::npos);
  EXPECT_EQ(Drift_Estimate(t.x.data(), t.y.data(), nullptr, t.frame.data(), n, nullptr, nullptr, 0,
                           t.numFrames, drift.data(), nullptr), 0);
  // Two positions are announced but the array is null. Method AIM refuses picked positions as
  // well, so the message expected below also fixes which of the two complaints is reported.
  EXPECT_EQ(Drift_Estimate(t.x.data(), t.y.data(), nullptr, t.frame.data(), n, &s, nullptr, 2,
                           t.numFrames, drift.data(), nullptr), 0);
  EXPECT_STREQ(GetLastErrorMessage(), "picked is null");
  EXPECT_EQ(Drift_DefaultSettings(4, &s), 0);
  EXPECT_EQ(Drift_DefaultSettings(DRIFT_METHOD_RCC, nullptr), 0);
}

TEST(DriftEstimateExport, FiducialZDriftAndNearestNeighbourCurve) {
  Table t = SmallTable();
  const int n = int(t.x.size());
  // z: every localization 0.1 deeper per 100 frames; the fiducials follow it.
  for (int i = 0; i < n; ++i) t.z[i] = 0.001f * t.frame[i];
  DriftSettings s = Defaults(DRIFT_METHOD_FIDUCIALS);
  // With z passed, each frame takes three values, x, y and z, so the z drift of frame f is at 3 *
  // f + 2. Without z the stride is 2, as in the second half of this test.
  std::vector<float> drift(3 * size_t(t.numFrames));
  DriftSummary summary{};
  ASSERT_EQ(Drift_Estimate(t.x.data(), t.y.data(), t.z.data(), t.frame.data(), n, &s, nullptr, 0,
                           t.numFrames, drift.data(), &summary), 1) << GetLastErrorMessage();
  EXPECT_EQ(summary.fiducials, 2);
  // The depth is 0 at frame 0, so the curve can be compared without removing an offset: 0.15 is
  // expected at frame 150 and 0.399 at frame 399.
  for (int f : {0, 150, 399}) EXPECT_NEAR(drift[3 * f + 2], 0.001 * f, 1e-4) << f;

  // Method nn gives Drift_Correct's curve, held after the last frame with localizations.
  s = Defaults(DRIFT_METHOD_NEAREST_NEIGHBOR);
  // The estimate is asked for 500 frames although the localizations end by frame 399, which leaves
  // 100 frames to be filled by holding the last value. Drift_Correct takes no frame count, and its
  // curve is given room for 400 frames.
  std::vector<float> estimate(2 * 500), xy(2 * size_t(n)), corrected(2 * size_t(n)), curve(2 * 400);
  // Drift_Correct reads interleaved x, y pairs where Drift_Estimate takes separate columns.
  for (int i = 0; i < n; ++i) xy[2 * i] = t.x[i], xy[2 * i + 1] = t.y[i];
  ASSERT_EQ(Drift_Estimate(t.x.data(), t.y.data(), nullptr, t.frame.data(), n, &s, nullptr, 0, 500,
                           estimate.data(), &summary), 1) << GetLastErrorMessage();
  // The radius, iterations and smoothing are copied from s, and 100 repeats the segment length set
  // in Defaults; with other values the two curves need not agree.
  const DriftCorrectionSettings legacy{100, s.radius, s.iterations, s.smoothingSegments};
  // The return value on success is the number of segments, 400 / 100 = 4.
  ASSERT_EQ(Drift_Correct(xy.data(), t.frame.data(), n, &legacy, corrected.data(), curve.data(),
                          nullptr, nullptr), 4);
  for (int f = 0; f < 500; ++f) {
    // The comparison is exact, with no tolerance. From frame 400 on, the index stays at 399, the
    // last entry of the curve.
    ASSERT_EQ(estimate[2 * f], curve[2 * std::min(f, 399)]) << f;
    ASSERT_EQ(estimate[2 * f + 1], curve[2 * std::min(f, 399) + 1]) << f;
  }
}

}  // namespace
}  // namespace pinpoint
