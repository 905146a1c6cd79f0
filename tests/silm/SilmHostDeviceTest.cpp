// Every structured-illumination export gives the same outputs on the host path and on the device
// path (emulated on the CPU in the host build). Outputs are prefilled with a sentinel, so elements
// an export must leave alone (trace rows beyond a fit) are compared too.

#include "DeviceTest.h"
#include "SilmTestSupport.h"

#include "silm/SilmBatch.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace pinpoint {
namespace {

// Calls an export with the same input once with cuda 0 and once with cuda 1, and requires the two
// outputs to agree element by element. Three of the tests read one set of simulated spots, built
// once from a fixed seed. The cuda value also picks the slot of the output arrays, so slot 0 is
// the host and slot 1 the device, and ExpectClose compares the slots. No output is held against
// the truth, so an error common to both paths does not show here.
constexpr float kSentinel = -999.0f;
constexpr int kSpots = 37;  // not a multiple of the 128-thread block
constexpr int kRoi = 9, kPixels = kRoi * kRoi, kPatterns = 4, kFrames = 8;
constexpr float kSigma = 1.3f;

// The callback is a plain function without a context argument, so the collected text has to live
// at namespace scope; a test clears it before each run it counts.
std::vector<std::string> printed;
void CollectText(const char* text) { printed.emplace_back(text); }

// Spots of two cycles of four patterns, each spot with its own patterns, start and ROI corner.
struct Spots {
  std::vector<float> frames, truths;
  std::vector<SILM_Modulation> modulation;
  std::vector<int> starts, roipos;

  Spots() {
    std::mt19937 rng(77);
    std::uniform_real_distribution<double> offset(-1.0, 1.0), intensity(800.0, 3000.0);
    for (int s = 0; s < kSpots; ++s) {
      // The argument 2 has to give kPatterns = 4 records per spot. The second argument grows from
      // 1.5 for spot 0 to 2.22 for spot 36, so reading another spot's patterns changes the
      // numbers.
      const std::vector<SILM_Modulation> patterns =
          testing::PhaseStepPatterns(2, 1.5f + 0.02f * float(s), 0.8f);
      // Braced initialisers are evaluated left to right, so the draws from rng have a fixed order:
      // x, y, then intensity.
      const Vector<double, 4> truth{{4 + offset(rng), 4 + offset(rng), intensity(rng), 20.0}};
      // Spot 5, for example, starts at pattern 1 and has its corner at (15, 95).
      const int start = s % kPatterns, rx = 3 * s, ry = 100 - s;
      const std::vector<double> mu = testing::ReferenceFrames(
          truth, patterns, testing::CyclicPatterns(start, kPatterns, kFrames), rx, ry, kRoi,
          kSigma);
      const std::vector<float> sample = testing::PoissonSample({mu.begin(), mu.end()}, rng);
      frames.insert(frames.end(), sample.begin(), sample.end());
      truths.insert(truths.end(), {float(truth[0]), float(truth[1]), float(truth[2]), 20.0f});
      modulation.insert(modulation.end(), patterns.begin(), patterns.end());
      starts.push_back(start);
      roipos.insert(roipos.end(), {rx, ry});
    }
  }
};

// Built on the first call and const from then on, so the tests can run in any order and still see
// the same spots.
const Spots& SharedSpots() {
  static const Spots spots;
  return spots;
}

// The tolerance is absolute near zero and relative for large values: 1e-5 at 0, about 0.02 at
// 2000. The ASSERT on the sizes leaves only this function, and the calling test goes on.
void ExpectClose(const std::vector<float>& host, const std::vector<float>& device,
                 const char* what) {
  ASSERT_EQ(host.size(), device.size());
  for (size_t i = 0; i < host.size(); ++i) {
    // The difference of two infinities is NaN, which EXPECT_NEAR would reject, so these values are
    // compared by kind. A finite host value against a NaN from the device still fails in the
    // branch below.
    if (std::isinf(host[i]) || std::isnan(host[i])) {
      EXPECT_EQ(std::isinf(host[i]), std::isinf(device[i])) << what << " element " << i;
      EXPECT_EQ(std::isnan(host[i]), std::isnan(device[i])) << what << " element " << i;
    } else {
      EXPECT_NEAR(host[i], device[i], 1e-5f * (1 + std::abs(host[i]))) << what << " element " << i;
    }
  }
}

// Lays each result out as 4 + 4 + 4 + 5 = 17 floats, so a reported element leads back to its
// field: element 40 = 2 * 17 + 6 is initialValue[2] of spot 2. Iteration counts are small enough
// that the tolerance admits no difference of one.
std::vector<float> AsFloats(const std::vector<EstimationResult4>& results) {
  std::vector<float> out;
  for (const EstimationResult4& r : results) {
    out.insert(out.end(), r.estimate, r.estimate + 4);
    out.insert(out.end(), r.initialValue, r.initialValue + 4);
    out.insert(out.end(), r.crlb, r.crlb + 4);
    out.insert(out.end(), {float(r.iterations), float(r.roiPosition[0]), float(r.roiPosition[1]),
                           r.score, r.logLikelihood});
  }
  return out;
}

class SilmHostDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    PINPOINT_REQUIRE_DEVICE();
    ClearLastError();
  }
  // Runs after each test body, so an export that only records an error, without changing its
  // outputs, fails the test as well.
  void TearDown() override { EXPECT_STREQ(GetLastErrorMessage(), ""); }
};

TEST_F(SilmHostDevice, ComputeMLE) {
  const Spots& spots = SharedSpots();
  const SILM_ASW_Params params = testing::SilmParams(kRoi, kPatterns, kSigma, 30);
  constexpr int kTraceRows = 12;
  for (const float* initial :
       {static_cast<const float*>(nullptr), static_cast<const float*>(spots.truths.data())}) {
    SCOPED_TRACE(initial ? "given start" : "start from the summed frames");
    std::vector<float> outputs[2], traces[2];
    for (int cuda : {0, 1}) {
      std::vector<EstimationResult4> results(kSpots);
      // Both paths start from the same bytes, so a compared field that only one path writes shows
      // up as a mismatch.
      std::memset(results.data(), 0x5a, results.size() * sizeof(EstimationResult4));
      traces[cuda].assign(size_t(kSpots) * kTraceRows * 4, kSentinel);
      SILM_ASW_ComputeMLE(spots.frames.data(), spots.modulation.data(), results.data(), kSpots,
                          kFrames, spots.starts.data(), &params, initial, spots.roipos.data(), cuda,
                          traces[cuda].data(), kTraceRows);
      outputs[cuda] = AsFloats(results);
    }
    ExpectClose(outputs[0], outputs[1], "results");
    ExpectClose(traces[0], traces[1], "traces");
  }
}

TEST_F(SilmHostDevice, FisherMatrixAndExpectedFrames) {
  const Spots& spots = SharedSpots();
  const SILM_ASW_Params params = testing::SilmParams(kRoi, kPatterns, kSigma);
  std::vector<float> fisher[2], expected[2];
  for (int cuda : {0, 1}) {
    fisher[cuda].assign(size_t(kSpots) * 16, kSentinel);
    expected[cuda].assign(size_t(kSpots) * kFrames * kPixels, kSentinel);
    // The cast reads the flat truths as one Vector per spot, which relies on four packed floats in
    // the order x, y, intensity, background.
    SilmFisherMatrix(expected[cuda].data(), fisher[cuda].data(), spots.modulation.data(),
                     reinterpret_cast<const Vector<float, 4>*>(spots.truths.data()), kSpots,
                     kFrames, spots.starts.data(), &params, cuda != 0);
  }
  ExpectClose(fisher[0], fisher[1], "fisher");
  ExpectClose(expected[0], expected[1], "expected frames");
}

TEST_F(SilmHostDevice, BackgroundMatrix) {
  const float phases[5] = {0.0f, 1.3f, 2.6f, 3.9f, 5.2f};
  // The second value covers k = 0, where any formula that divides by k needs a branch of its own.
  for (float k : {1.7f, 0.0f}) {
    std::vector<float> dst[2];
    for (int cuda : {0, 1}) {
      // One element more than the 5 * 13 * 11 = 715 values; it differs from the sentinel in one
      // slot if just one path writes past the end.
      dst[cuda].assign(5 * 13 * 11 + 1, kSentinel);
      SilmBackgroundMatrix(dst[cuda].data(), 5, 13, 11, 1.2f, k, 0.7f, phases, cuda != 0);
    }
    ExpectClose(dst[0], dst[1], "background");
  }
}

// The same numbers; only the host path reports the frame fits.
TEST_F(SilmHostDevice, OnOffProbability) {
  const Spots& spots = SharedSpots();
  const SILM_ASW_Params params = testing::SilmParams(kRoi, kPatterns, kSigma);
  // This export gets a single set of patterns for all spots, here that of spot 0. The other spots
  // were simulated with slightly different ones, which does no harm because only the two paths are
  // compared.
  const std::vector<SILM_Modulation> shared(spots.modulation.begin(),
                                            spots.modulation.begin() + kPatterns);
  const size_t n = size_t(kSpots) * kFrames;
  std::vector<float> outputs[2];
  size_t lines[2];
  for (int cuda : {0, 1}) {
    std::vector<float> IBg(2 * n, kSentinel), prob(2 * n, kSentinel), variance(2 * n, kSentinel),
        expected(n, kSentinel);
    // Without this the device count would include the lines of the host run before it.
    printed.clear();
    SetDebugPrintCallback(CollectText);
    SILM_ASW_ComputeOnOffProb(spots.frames.data(), shared.data(), spots.truths.data(), IBg.data(),
                              prob.data(), variance.data(), expected.data(), &params, kFrames,
                              kSpots, spots.starts.data(), spots.roipos.data(), cuda != 0);
    SetDebugPrintCallback(nullptr);
    lines[cuda] = printed.size();
    // With n = 296 the joined vector holds IBg from element 0, prob from 592, variance from 1184
    // and expected from 1776.
    for (const std::vector<float>* v : {&IBg, &prob, &variance, &expected})
      outputs[cuda].insert(outputs[cuda].end(), v->begin(), v->end());
  }
  ExpectClose(outputs[0], outputs[1], "on/off outputs");
  // The host path calls the callback once per spot and frame, 37 * 8 = 296 times.
  EXPECT_EQ(lines[0], n);
  EXPECT_EQ(lines[1], 0u);
}

}  // namespace
}  // namespace pinpoint
