// RCC, AIM and fiducial drift recover a known drift from simulated tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "DeviceTest.h"
#include "analysis/DriftSimulation.h"
#include <pinpoint/pinpoint.h>

namespace pinpoint {
namespace {

using testing::DriftRmsError;
using testing::DriftScenario;
using testing::DriftTable;

std::vector<float> Estimate(const DriftTable& t, const DriftSettings& s, int numFrames,
                            DriftSummary* summary, const std::vector<float>& picked = {}) {
  std::vector<float> drift(2 * size_t(numFrames), NAN);
  ClearLastError();
  EXPECT_EQ(Drift_Estimate(t.x.data(), t.y.data(), nullptr, t.frame.data(), int(t.x.size()), &s,
                           picked.empty() ? nullptr : picked.data(), int(picked.size() / 2),
                           numFrames, drift.data(), summary),
            1)
      << GetLastErrorMessage();
  return drift;
}

// The drift path is known to the statistical error of one segment's shift (2D: the localization
// precision times sqrt(2) over the square root of its localizations, three of them) plus the error
// of following a curve through samples h frames apart by lines: h^2 / 8 times its curvature.
double SegmentTolerance(const DriftScenario& s, const DriftTable& t, int segmentFrames) {
  const double perSegment = double(t.x.size()) * segmentFrames / s.frames;
  return 3 * s.precision * std::sqrt(2.0) / std::sqrt(perSegment) +
         segmentFrames * segmentFrames / 8.0 * testing::TrueDriftCurvature(s.frames);
}

struct SegmentMethodCase {
  const char* name;
  int method;
  int segmentFrames;
};

class SegmentMethods : public ::testing::TestWithParam<SegmentMethodCase> {};

TEST_P(SegmentMethods, RecoverTheDriftPathOfADnaPaintTable) {
  const DriftScenario scenario;
  const DriftTable table = testing::SimulateDriftingTable(scenario);
  DriftSettings s;
  ASSERT_EQ(Drift_DefaultSettings(GetParam().method, &s), 1);
  s.segmentFrames = GetParam().segmentFrames;
  DriftSummary summary{};
  const std::vector<float> drift = Estimate(table, s, scenario.frames, &summary);
  EXPECT_EQ(summary.segments, scenario.frames / s.segmentFrames);
  EXPECT_EQ(drift[0], 0.0f);
  EXPECT_EQ(drift[1], 0.0f);
  const double tolerance = SegmentTolerance(scenario, table, s.segmentFrames);
  const double rms = DriftRmsError(table, drift, 2);
  // About 1 nm here: a few nm at 100 nm pixels is within reach, and no uncorrected table is.
  EXPECT_LT(tolerance, 0.02);
  EXPECT_LT(rms, tolerance) << GetParam().name << ": " << rms * 100 << " nm rms";
  std::printf("%s, segments of %d frames: %.2f nm rms (tolerance %.2f nm)\n", GetParam().name,
              s.segmentFrames, rms * 100, tolerance * 100);
}

INSTANTIATE_TEST_SUITE_P(Drift, SegmentMethods,
                         ::testing::Values(SegmentMethodCase{"rcc", DRIFT_METHOD_RCC, 200},
                                           SegmentMethodCase{"aim", DRIFT_METHOD_AIM, 200},
                                           SegmentMethodCase{"aim", DRIFT_METHOD_AIM, 100}),
                         [](const auto& info) {
                           return std::string(info.param.name) + "_" +
                                  std::to_string(info.param.segmentFrames);
                         });

// A small field of sites so dense that their histograms fill it: there the transforms of whole
// segment images are cheaper than summing over pairs of occupied pixels, and RCC correlates them
// by FFT. It must follow the drift as well as the sparse path does on sparse tables.
TEST(RccDrift, DenseSmallFieldsFollowTheDriftThroughTransforms) {
  PINPOINT_REQUIRE_DEVICE();  // the transforms: cuFFT in the cuda build
  DriftScenario scenario;
  scenario.sites = 20;
  scenario.field = 8;
  scenario.onProbability = 0.8f;
  scenario.precision = 0.3f;
  for (unsigned seed : {3u, 4u}) {
    scenario.seed = seed;
    const DriftTable table = testing::SimulateDriftingTable(scenario);
    DriftSettings s;
    ASSERT_EQ(Drift_DefaultSettings(DRIFT_METHOD_RCC, &s), 1);
    s.segmentFrames = 200;
    DriftSummary summary{};
    const std::vector<float> drift = Estimate(table, s, scenario.frames, &summary);
    const double tolerance = SegmentTolerance(scenario, table, s.segmentFrames);
    const double rms = DriftRmsError(table, drift, 2);
    EXPECT_LT(rms, tolerance) << "seed " << seed << ": " << rms * 100 << " nm rms";
    std::printf("dense field, seed %u: %.2f nm rms (tolerance %.2f nm)\n", seed, rms * 100, tolerance * 100);
  }
}

TEST(FiducialDrift, FollowsFoundAndPickedFiducials) {
  DriftScenario scenario;
  scenario.fiducials = 4;
  const DriftTable table = testing::SimulateDriftingTable(scenario);
  DriftSettings s;
  Drift_DefaultSettings(DRIFT_METHOD_FIDUCIALS, &s);
  // The per-frame mean of n fiducials has error precision / sqrt(n) per axis; a local quadratic
  // over w frames leaves at most 9 / w of its variance (at the ends of the series, less inside).
  auto tolerance = [&](int fiducials) {
    return 3 * scenario.precision * std::sqrt(2.0 * 9.0 / (s.smoothingFrames * fiducials));
  };
  DriftSummary summary{};
  const std::vector<float> found = Estimate(table, s, scenario.frames, &summary);
  EXPECT_EQ(summary.fiducials, 4);
  EXPECT_LT(DriftRmsError(table, found, 2), tolerance(4));

  // Picked: two of the fiducials, a third of a pixel off their true places.
  std::vector<float> picked(table.fiducialSites.begin() + 4, table.fiducialSites.end());
  for (size_t k = 0; k < picked.size(); ++k) picked[k] += k % 2 ? -0.3f : 0.3f;
  const std::vector<float> fromPicked = Estimate(table, s, scenario.frames, &summary, picked);
  EXPECT_EQ(summary.fiducials, 2);
  EXPECT_LT(DriftRmsError(table, fromPicked, 2), tolerance(2));
}

}  // namespace
}  // namespace pinpoint
