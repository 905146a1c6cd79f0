// The structured-illumination batch functions through the C interface: the start procedure, the
// iteration and trace rules, the limits after every step, the reduction to the plain Gaussian fit,
// and the background images.

#include "ApiTestSupport.h"
#include "SilmTestSupport.h"

#include "core/device/Runtime.h"
#include "estimation/Estimator.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>
#include <vector>

namespace pinpoint {
namespace {

using testing::GarbageResult;
using testing::PoissonSample;

constexpr float kSentinel = -555.0f;

std::vector<float> ToFloat(const std::vector<double>& v) { return {v.begin(), v.end()}; }

class SilmBatch : public testing::NoLastErrorTest {};

// A spot of four phase-stepped patterns (two along x, two along y), one cycle, in a 9 x 9 ROI.
struct FourPatternSpot {
  static constexpr int kRoi = 9, kFrames = 4;
  const std::vector<SILM_Modulation> patterns;
  const SILM_ASW_Params params = testing::SilmParams(kRoi, 4, 1.3f);
  const int start = 1;
  const int roipos[2] = {20, 33};
  std::vector<float> frames;

  explicit FourPatternSpot(
      unsigned seed, Vector<double, 4> truth = {{4.3, 3.6, 2000.0, 40.0}},
      std::vector<SILM_Modulation> patternSet = testing::PhaseStepPatterns(2, 1.8f, 0.8f))
      : patterns(std::move(patternSet)) {
    std::mt19937 rng(seed);
    frames = PoissonSample(ToFloat(testing::ReferenceFrames(
                               truth, patterns, testing::CyclicPatterns(start, 4, kFrames),
                               roipos[0], roipos[1], kRoi, 1.3)),
                           rng);
  }

  EstimationResult4 Fit(const float* initial, int maxIterations, float* trace = nullptr,
                        int traceBufLen = 0) const {
    SILM_ASW_Params p = params;
    p.maxIterations = maxIterations;
    EstimationResult4 result = GarbageResult();
    SILM_ASW_ComputeMLE(frames.data(), patterns.data(), &result, 1, kFrames, &start, &p, initial,
                        roipos, 0, trace, traceBufLen);
    return result;
  }
};

// Without initial values the start is the Gaussian fit (at most 10 steps, damping 0.1) of the
// frames summed pixel by pixel, its intensity divided by the sum of the frames' excitations at its
// position: that sum is 1 for patterns whose relint add up to 1 over the window, 4 when each is 1.
// Given initial values are the start as they are.
TEST_F(SilmBatch, StartIsTheGaussianFitOfTheSummedFramesUnlessGiven) {
  const std::vector<SILM_Modulation> quarter = testing::PhaseStepPatterns(2, 1.8f, 0.8f);
  for (const auto& patterns : {quarter, testing::UnitRelint(quarter)}) {
    SCOPED_TRACE(::testing::Message() << "relint " << patterns[0].relint);
    const FourPatternSpot spot(3, {{4.3, 3.6, 2000.0, 40.0}}, patterns);
    const int S = FourPatternSpot::kRoi * FourPatternSpot::kRoi;
    std::vector<float> summed(S, 0.0f);
    for (int f = 0; f < FourPatternSpot::kFrames; ++f)
      for (int p = 0; p < S; ++p) summed[p] += spot.frames[f * S + p];
    EstimationResult4 gauss = GarbageResult();
    Gauss2D_ComputeMLE(summed.data(), &gauss, 1, nullptr, 1.3f, FourPatternSpot::kRoi, 10, 0.1f,
                       false, nullptr, 0);
    const double excitation = testing::ExcitationSum(
        patterns, testing::CyclicPatterns(spot.start, 4, FourPatternSpot::kFrames),
        spot.roipos[0] + gauss.estimate[0], spot.roipos[1] + gauss.estimate[1]);

    const EstimationResult4 fromSum = spot.Fit(nullptr, 30);
    for (int k : {0, 1, 3}) EXPECT_EQ(fromSum.initialValue[k], gauss.estimate[k]) << k;
    EXPECT_NEAR(fromSum.initialValue[2], gauss.estimate[2] / excitation,
                1e-5 * gauss.estimate[2] / excitation);

    const float given[4] = {5.1f, 2.9f, 1234.0f, 17.0f};
    const EstimationResult4 fromGiven = spot.Fit(given, 30);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(fromGiven.initialValue[k], given[k]) << k;
    // Both starts lead to the same optimum.
    EXPECT_NEAR(fromGiven.estimate[0], fromSum.estimate[0], 1e-3);
    EXPECT_NEAR(fromGiven.estimate[1], fromSum.estimate[1], 1e-3);
    EXPECT_NEAR(fromGiven.estimate[2], fromSum.estimate[2], 1e-3 * fromSum.estimate[2]);
  }
}

// Six phase-stepped patterns with relint 1 each, 2000 photons a frame on average in 7 x 7 ROIs
// (the tool's defaults), fitted from the library's own start: every
// position ends within 5 of its Cramer-Rao bounds of the truth (an efficient fit strays that far
// about once in a million), at 8 and 30 background photons per pixel and frame, on both paths.
TEST_F(SilmBatch, UnitRelintPerPatternFitsEndAtTheTruthWithinTheBounds) {
  constexpr int kSpots = 150, kRoi = 7, kPatterns = 6;
  const std::vector<SILM_Modulation> patterns =
      testing::UnitRelint(testing::PhaseStepPatterns(3, 1.2f, 0.9f));
  const SILM_ASW_Params params = testing::SilmParams(kRoi, kPatterns, 1.3f, 50);
  std::vector<SILM_Modulation> modulation;
  for (int s = 0; s < kSpots; ++s)
    modulation.insert(modulation.end(), patterns.begin(), patterns.end());
  for (const double background : {8.0, 30.0}) {
    std::mt19937 rng{unsigned(background)};
    std::uniform_real_distribution<double> within(2.0, 4.0);
    std::uniform_int_distribution<int> corner(0, 60), startPattern(0, kPatterns - 1);
    std::vector<float> frames, truths;
    std::vector<int> starts, roipos;
    for (int s = 0; s < kSpots; ++s) {
      const Vector<double, 4> truth{{within(rng), within(rng), 2000.0, background * kPatterns}};
      starts.push_back(startPattern(rng));
      roipos.insert(roipos.end(), {corner(rng), corner(rng)});
      const std::vector<float> sample = PoissonSample(
          ToFloat(testing::ReferenceFrames(
              truth, patterns, testing::CyclicPatterns(starts.back(), kPatterns, kPatterns),
              roipos[2 * s], roipos[2 * s + 1], kRoi, 1.3)),
          rng);
      frames.insert(frames.end(), sample.begin(), sample.end());
      truths.insert(truths.end(), {float(truth[0]), float(truth[1])});
    }
    for (const int cuda : {0, 1}) {
      if (cuda && !device::DeviceAvailable()) continue;
      SCOPED_TRACE(::testing::Message() << "background " << background << (cuda ? ", device" : ""));
      std::vector<EstimationResult4> results(kSpots, GarbageResult());
      SILM_ASW_ComputeMLE(frames.data(), modulation.data(), results.data(), kSpots, kPatterns,
                          starts.data(), &params, nullptr, roipos.data(), cuda, nullptr, 0);
      int strays = 0;
      for (int s = 0; s < kSpots; ++s)
        for (int k = 0; k < 2; ++k)
          if (!(std::abs(results[s].estimate[k] - truths[2 * s + k]) <= 5 * results[s].crlb[k]))
            ++strays;
      EXPECT_EQ(strays, 0) << "coordinates further than 5 bounds from the truth";
    }
  }
}

TEST_F(SilmBatch, NoIterationsReportsTheStartAndItsBounds) {
  FourPatternSpot spot(4);
  std::vector<float> trace(8, kSentinel);
  const float given[4] = {4.0f, 4.5f, 1500.0f, 30.0f};
  for (const bool initial : {false, true}) {
    SCOPED_TRACE(initial ? "given start" : "start from the summed frames");
    const EstimationResult4 r = spot.Fit(initial ? given : nullptr, 0, trace.data(), 2);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(r.estimate[k], r.initialValue[k]);
    if (initial)
      for (int k = 0; k < 4; ++k) EXPECT_EQ(r.estimate[k], given[k]);
    EXPECT_EQ(r.iterations, 0);
    EXPECT_EQ(r.roiPosition[0], 0);
    EXPECT_EQ(r.roiPosition[1], 0);
    EXPECT_EQ(r.score, 0.0f);
    EXPECT_EQ(r.logLikelihood, 0.0f);
    for (float v : trace) EXPECT_EQ(v, kSentinel);

    // The bounds at the start, from the model of the spot's patterns and ROI corner.
    const SILM_Model_XYIBg<float> model{1.3f,
                                        9,
                                        4,
                                        4,
                                        spot.start,
                                        spot.patterns.data(),
                                        float(spot.roipos[0]),
                                        float(spot.roipos[1]),
                                        nullptr};
    const Vector<float, 4> crlb = ComputeCRLB(
        ComputeFisherMatrix(model, {{r.estimate[0], r.estimate[1], r.estimate[2], r.estimate[3]}}));
    for (int k = 0; k < 4; ++k) EXPECT_EQ(r.crlb[k], crlb[k]);
  }
}

// Trace row i holds the vector at the start of iteration i; rows past the last started iteration
// keep their contents. Every vector after the first step lies within the limits, also when the
// data pull the fit outside them.
TEST_F(SilmBatch, TraceAndLimitsAfterEveryStep) {
  // A dim spot beyond the ROI's left limit with little background, from a start outside the
  // limits.
  const FourPatternSpot spot(5, {{0.6, 4.0, 300.0, 0.4}});
  const float start[4] = {1.2f, 4.0f, 5.0f, -3.0f};  // outside the limits on purpose
  constexpr int kRows = 40;
  std::vector<float> trace(kRows * 4, kSentinel);
  const EstimationResult4 r = spot.Fit(start, 30, trace.data(), kRows);
  ASSERT_GE(r.iterations, 1);
  const int started = std::min(r.iterations + 1, 30);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(trace[k], start[k]) << "row 0 is the start";
  // The first step from there lands beyond the x, I and bg limits and is pulled back onto them.
  EXPECT_EQ(trace[4 + 0], 2.0f);
  EXPECT_EQ(trace[4 + 2], 10.0f);
  EXPECT_EQ(trace[4 + 3], 0.0f);
  for (int row = 1; row < started; ++row) {
    SCOPED_TRACE(::testing::Message() << "trace row " << row);
    EXPECT_GE(trace[row * 4 + 0], 2.0f);
    EXPECT_LE(trace[row * 4 + 0], 8.0f);
    EXPECT_GE(trace[row * 4 + 1], 2.0f);
    EXPECT_LE(trace[row * 4 + 1], 8.0f);
    EXPECT_GE(trace[row * 4 + 2], 10.0f);
    EXPECT_GE(trace[row * 4 + 3], 0.0f);
  }
  for (int i = started * 4; i < kRows * 4; ++i) EXPECT_EQ(trace[i], kSentinel) << i;
  EXPECT_GE(r.estimate[0], 2.0f);
  EXPECT_GE(r.estimate[2], 10.0f);
  EXPECT_GE(r.estimate[3], 0.0f);
}

// A NaN pixel makes the first step NaN: the fit keeps its last finite vector, the start.
TEST_F(SilmBatch, NonFiniteStepKeepsTheLastFiniteVector) {
  FourPatternSpot spot(6);
  spot.frames[2 * 81 + 40] = std::numeric_limits<float>::quiet_NaN();
  const float start[4] = {4.0f, 4.0f, 2000.0f, 40.0f};
  const EstimationResult4 r = spot.Fit(start, 5);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(r.estimate[k], start[k]) << k;
  EXPECT_EQ(r.iterations, 0);
}

// One pattern of depth 0 and relint 1, one frame: the fit is the plain Gaussian fit, with the
// structured-illumination thresholds (finer, so at least as close to the optimum).
TEST_F(SilmBatch, OnePlainPatternFitsAsTheGaussian) {
  constexpr int kSpots = 20, kRoi = 9;
  const Gauss2D_Model_XYIBg<float> gauss{1.3f, kRoi};
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> offset(-1.0f, 1.0f);
  std::vector<float> images, truths;
  for (int s = 0; s < kSpots; ++s) {
    const Vector<float, 4> truth{{4.0f + offset(rng), 4.0f + offset(rng), 1500.0f, 8.0f}};
    const std::vector<float> sample = PoissonSample(testing::ExpectedImage(gauss, truth), rng);
    images.insert(images.end(), sample.begin(), sample.end());
    truths.insert(truths.end(), truth.elem, truth.elem + 4);
  }
  const SILM_Modulation plain{1.7f, -0.4f, 0.0f, 2.0f, 1.0f};
  const std::vector<SILM_Modulation> modulation(kSpots, plain);
  const std::vector<int> starts(kSpots, 0), roipos(2 * kSpots, 13);
  const SILM_ASW_Params params = testing::SilmParams(kRoi, 1, 1.3f, 100);
  std::vector<EstimationResult4> silm(kSpots), plainFit(kSpots);
  SILM_ASW_ComputeMLE(images.data(), modulation.data(), silm.data(), kSpots, 1, starts.data(),
                      &params, nullptr, roipos.data(), 0, nullptr, 0);
  Gauss2D_ComputeMLE(images.data(), plainFit.data(), kSpots, nullptr, 1.3f, kRoi, 100, 0.1f, false,
                     nullptr, 0);
  std::vector<float> silmFisher(16 * kSpots), gaussFisher(16 * kSpots);
  SILM_ASW_ComputeFisherMatrix(nullptr, silmFisher.data(), modulation.data(), truths.data(), kSpots,
                               1, starts.data(), &params);
  Gauss2D_ComputeFisherMatrix(nullptr, gaussFisher.data(), truths.data(), kSpots, 1.3f, kRoi);

  for (int s = 0; s < kSpots; ++s) {
    SCOPED_TRACE(::testing::Message() << "spot " << s);
    // The Gaussian fit stops once a step moves x, y by <= 1e-4 (I by 0.1), so the two agree to
    // about that.
    EXPECT_NEAR(silm[s].estimate[0], plainFit[s].estimate[0], 2e-4);
    EXPECT_NEAR(silm[s].estimate[1], plainFit[s].estimate[1], 2e-4);
    EXPECT_NEAR(silm[s].estimate[2], plainFit[s].estimate[2], 0.2);
    EXPECT_NEAR(silm[s].estimate[3], plainFit[s].estimate[3], 2e-3);
    for (int k = 0; k < 4; ++k)
      EXPECT_NEAR(silm[s].crlb[k], plainFit[s].crlb[k], 1e-3 * plainFit[s].crlb[k]);
    for (int i = 0; i < 16; ++i)
      EXPECT_FLOAT_EQ(silmFisher[16 * s + i], gaussFisher[16 * s + i]) << "element " << i;
  }
}

// The Fisher matrix of the frame series against sum_p dmu_i dmu_j / mu with the derivatives taken
// by finite differences of the independently evaluated frames; its expected images are those
// frames, with the ROI at the frame origin.
TEST_F(SilmBatch, FisherMatrixAndExpectedFrames) {
  const std::vector<SILM_Modulation> patterns = testing::PhaseStepPatterns(3, 2.0f, 0.9f);
  const SILM_ASW_Params params = testing::SilmParams(9, 6, 1.2f);
  constexpr int kFrames = 8, S = kFrames * 81;
  const int start = 4;
  const Vector<double, 4> theta{{4.4, 3.9, 2500.0, 60.0}};
  const float thetaF[4] = {4.4f, 3.9f, 2500.0f, 60.0f};
  std::vector<float> fisher(16, kSentinel), expected(S, kSentinel);
  SILM_ASW_ComputeFisherMatrix(expected.data(), fisher.data(), patterns.data(), thetaF, 1, kFrames,
                               &start, &params);
  const std::vector<int> order = testing::CyclicPatterns(start, 6, kFrames);
  const std::vector<double> mu = testing::ReferenceFrames(theta, patterns, order, 0, 0, 9, 1.2);
  for (int p = 0; p < S; ++p) ASSERT_NEAR(expected[p], mu[p], 2e-5 * (1 + mu[p])) << p;

  std::vector<std::vector<double>> d(4);
  for (int k = 0; k < 4; ++k) {
    const double h = 1e-5 * std::max(1.0, theta[k]);
    Vector<double, 4> up = theta, down = theta;
    up[k] += h;
    down[k] -= h;
    const std::vector<double> a = testing::ReferenceFrames(up, patterns, order, 0, 0, 9, 1.2);
    const std::vector<double> b = testing::ReferenceFrames(down, patterns, order, 0, 0, 9, 1.2);
    for (int p = 0; p < S; ++p) d[k].push_back((a[p] - b[p]) / (2 * h));
  }
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double F = 0;
      for (int p = 0; p < S; ++p) F += d[i][p] * d[j][p] / mu[p];
      EXPECT_NEAR(fisher[i * 4 + j], F, 1e-4 * std::sqrt(std::abs(fisher[i * 5] * fisher[j * 5])))
          << "F(" << i << ", " << j << ")";
    }
}

// Each pattern image is (1 + depth g (2/k) sin(k/2) sin(u k - phase)) / P with g the PSF's
// attenuation exp(-k^2 sigma^2 / 2), u the column for the first half of the patterns and the row
// for the rest.
TEST_F(SilmBatch, BackgroundImagesPerPattern) {
  constexpr int W = 7, H = 5;
  const struct Case {
    int numPatterns;
    float k, depth, sigma;
  } cases[] = {{4, 1.3f, 0.8f, 1.2f},
               {5, 2.1f, 0.6f, 1.0f},
               {4, 0.9f, 0.0f, 1.5f},
               {2, 0.7f, 1.0f, 0.8f},
               {1, 1.0f, 0.5f, 1.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.numPatterns << " patterns, depth " << c.depth);
    std::vector<float> phases;
    for (int i = 0; i < c.numPatterns; ++i) phases.push_back(0.4f + 1.1f * float(i));
    std::vector<float> dst(size_t(c.numPatterns) * W * H + 1, kSentinel);
    SILM_ASW_ComputeBackgroundMatrix(dst.data(), c.numPatterns, W, H, c.sigma, c.k, c.depth,
                                     phases.data());
    const double g = std::exp(-0.5 * double(c.k) * c.k * c.sigma * c.sigma);
    const double average = 2.0 / c.k * std::sin(0.5 * c.k);
    for (int i = 0; i < c.numPatterns; ++i) {
      const bool alongColumns = 2 * i < c.numPatterns;
      for (int r = 0; r < H; ++r)
        for (int col = 0; col < W; ++col) {
          const double u = alongColumns ? col : r;
          const double expected =
              (1 + c.depth * g * average * std::sin(u * c.k - phases[i])) / c.numPatterns;
          EXPECT_NEAR(dst[(size_t(i) * H + r) * W + col], expected, 1e-6)
              << "pattern " << i << " at (" << col << ", " << r << ")";
        }
    }
    EXPECT_EQ(dst.back(), kSentinel);
  }
}

// k -> 0: the pixel average (2/k) sin(k/2) tends to 1 and g to 1, so every pixel of pattern i is
// (1 - depth sin(phase_i)) / P; a small k is close to that.
TEST_F(SilmBatch, BackgroundAtZeroFrequencyIsTheLimit) {
  const float phases[3] = {0.0f, 1.0f, -2.5f};
  std::vector<float> atZero(3 * 4 * 4), nearZero(3 * 4 * 4);
  SILM_ASW_ComputeBackgroundMatrix(atZero.data(), 3, 4, 4, 1.3f, 0.0f, 0.7f, phases);
  SILM_ASW_ComputeBackgroundMatrix(nearZero.data(), 3, 4, 4, 1.3f, 1e-4f, 0.7f, phases);
  for (int i = 0; i < 3; ++i)
    for (int p = 0; p < 16; ++p) {
      EXPECT_FLOAT_EQ(atZero[i * 16 + p], (1.0f - 0.7f * std::sin(phases[i])) / 3.0f);
      EXPECT_NEAR(nearZero[i * 16 + p], atZero[i * 16 + p], 1e-4f);
    }
}

}  // namespace
}  // namespace pinpoint
