// The iteration, trace and stopping rules of the estimator, its Fisher matrix and the two-start
// fit of the 3D model.

#include "psf/PsfTestSupport.h"

#include "estimation/Estimator.h"
#include "psf/Gauss2DModel.h"
#include "psf/Gauss3DModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace pinpoint {
namespace {

using testing::ExpectedImage;
using testing::PoissonSample;
using testing::TypicalCalibration;

using Model2D = Gauss2D_Model_XYIBg<float>;
using Theta2D = Model2D::Theta;

const Model2D kModel{1.3f, 9};
const Theta2D kTruth{{4.3f, 3.8f, 1500.0f, 8.0f}};
constexpr float kSentinel = -12345.0f;

using Model3D = Gauss2D_Model_XYZIBg<float>;
const Model3D kModel3D{11, TypicalCalibration()};

std::vector<float> NoisySpot(unsigned seed) {
  std::mt19937 rng(seed);
  return PoissonSample(ExpectedImage(kModel, kTruth), rng);
}

template <int K>
void ExpectRow(const float* row, const Vector<float, K>& v) {
  for (int k = 0; k < K; ++k) EXPECT_EQ(row[k], v[k]) << "component " << k;
}

// The trace is replayed with LevMarStep: row i is the vector that started iteration i, the loop
// ends at the first "stop", and rows beyond it keep their contents.
TEST(ComputeMLE, TraceHoldsTheVectorAtTheStartOfEachIteration) {
  const std::vector<float> sample = NoisySpot(1);
  const Theta2D start = kModel.ComputeInitialEstimate(sample.data());
  const int traceBufLen = 40;
  std::vector<float> trace(traceBufLen * 4, kSentinel);
  const MLEOutcome<Model2D> outcome =
      ComputeMLE(sample.data(), start, kModel, 30, trace.data(), traceBufLen, 0.1f);
  ASSERT_GT(outcome.iterations, 1);
  ASSERT_LT(outcome.iterations, 30) << "this spot converges well before the limit";
  ExpectRow(outcome.initialValue.elem, start);

  LevMarState<Model2D> state(start, 0.1f);
  int it = 0;
  for (;; ++it) {
    ExpectRow(&trace[it * 4], state.theta);
    if (!LevMarStep(state, sample.data(), it, kModel, 0.1f)) break;
  }
  EXPECT_EQ(outcome.iterations, it);
  ExpectRow(outcome.estimate.elem, state.theta);  // includes the step that reported convergence
  for (size_t i = size_t(it + 1) * 4; i < trace.size(); ++i) ASSERT_EQ(trace[i], kSentinel);
}

TEST(ComputeMLE, ShortTraceKeepsOnlyTheFirstRows) {
  const std::vector<float> sample = NoisySpot(2);
  const Theta2D start = kModel.ComputeInitialEstimate(sample.data());
  std::vector<float> full(40 * 4, kSentinel), shortTrace(6 * 4, kSentinel);
  const auto a = ComputeMLE(sample.data(), start, kModel, 30, full.data(), 40, 0.1f);
  const auto b = ComputeMLE(sample.data(), start, kModel, 30, shortTrace.data(), 3, 0.1f);
  ASSERT_GE(a.iterations, 3);
  EXPECT_EQ(b.iterations, a.iterations);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(shortTrace[i], full[i]);
  for (int i = 12; i < 24; ++i) EXPECT_EQ(shortTrace[i], kSentinel);
}

TEST(ComputeMLE, IterationLimits) {
  const std::vector<float> sample = NoisySpot(3);
  const Theta2D start = kModel.ComputeInitialEstimate(sample.data());
  std::vector<float> trace(8, kSentinel);

  for (int maxIterations : {0, -3}) {
    const auto none = ComputeMLE(sample.data(), start, kModel, maxIterations, trace.data(), 2, 0.1f);
    EXPECT_EQ(none.iterations, 0);
    ExpectRow(none.estimate.elem, start);
    for (float v : trace) EXPECT_EQ(v, kSentinel);
  }

  const auto one = ComputeMLE(sample.data(), start, kModel, 1, trace.data(), 2, 0.1f);
  EXPECT_EQ(one.iterations, 1);
  ExpectRow(&trace[0], start);
  for (int i = 4; i < 8; ++i) EXPECT_EQ(trace[i], kSentinel);
  LevMarState<Model2D> state(start, 0.1f);
  LevMarStep(state, sample.data(), 0, kModel, 0.1f);
  ExpectRow(one.estimate.elem, state.theta);

  // A fit that runs out reports maxIterations.
  const auto two = ComputeMLE(sample.data(), start, kModel, 2, nullptr, 0, 0.1f);
  EXPECT_EQ(two.iterations, 2);
  EXPECT_EQ(two.end, StepResult::kContinue);
}

TEST(ComputeMLE, TrueStartOnExactDataConvergesAfterOneIteration) {
  const std::vector<float> exact = ExpectedImage(kModel, kTruth);
  const auto outcome = ComputeMLE(exact.data(), kTruth, kModel, 20, nullptr, 0, 0.1f);
  EXPECT_EQ(outcome.iterations, 1);
  EXPECT_EQ(outcome.end, StepResult::kConverged);
  for (int k = 0; k < 4; ++k)
    EXPECT_NEAR(outcome.estimate[k], kTruth[k], Model2D::ConvergenceThresholds()[k]);
}

TEST(ComputeMLE, ZeroRoiStopsAtTheStart) {
  const std::vector<float> zeros(81, 0.0f);
  std::vector<float> trace(8, kSentinel);
  const auto outcome = ComputeMLE(zeros.data(), kTruth, kModel, 20, trace.data(), 2, 0.1f);
  EXPECT_EQ(outcome.iterations, 0);
  EXPECT_EQ(outcome.end, StepResult::kSingular);
  ExpectRow(outcome.estimate.elem, kTruth);
  ExpectRow(&trace[0], kTruth);  // iteration 0 was started
  EXPECT_EQ(trace[4], kSentinel);
}

TEST(ComputeMLE, ZeroRoiCentroidStartIsNotMovedByItsNaNStep) {
  // 0/0 centroid: the start is NaN, and so is the step from it. It is not applied (the limits
  // would pull the NaN coordinates onto a bound and hide that nothing was fitted).
  const std::vector<float> zeros(81, 0.0f);
  const Theta2D start = kModel.ComputeInitialEstimate(zeros.data());
  EXPECT_TRUE(std::isnan(start[0]));
  const auto outcome = ComputeMLE(zeros.data(), start, kModel, 5, nullptr, 0, 0.1f);
  EXPECT_EQ(outcome.end, StepResult::kDiverged);
  EXPECT_EQ(outcome.iterations, 0);
  EXPECT_TRUE(std::isnan(outcome.estimate[0]) && std::isnan(outcome.estimate[1]));
  EXPECT_EQ(outcome.estimate[2], start[2]);
}

// A dim spot (4 photons in a 6 x 6 ROI, sigma 2.75) whose intensity runs away under undamped
// steps: it grows with every step until the next would be infinite. That step is not applied;
// the fit ends with the vector that started it. With damping, the steps that lower the likelihood
// are taken back and the fit stays finite.
TEST(ComputeMLE, RunawayStopsWithTheLastFiniteVector) {
  const Gauss2D_Model_XYIBg<float> model{2.75f, 6};
  const std::vector<float> sample = {0, 1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Theta2D start = model.ComputeInitialEstimate(sample.data());
  const int maxIterations = 30;
  std::vector<float> trace(maxIterations * 4, kSentinel);
  const auto outcome =
      ComputeMLE(sample.data(), start, model, maxIterations, trace.data(), maxIterations, 0.0f);
  EXPECT_EQ(outcome.end, StepResult::kDiverged);
  ASSERT_GT(outcome.iterations, 0);
  ASSERT_LT(outcome.iterations, maxIterations);
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(std::isfinite(outcome.estimate[k])) << "component " << k;
  EXPECT_GT(outcome.estimate[2], 1e6f) << "the fixture is meant to run away";
  ExpectRow(&trace[outcome.iterations * 4], outcome.estimate);

  // Replaying the fit step by step: the refused step leaves the state where it was.
  LevMarState<Model2D> state(start, 0.0f);
  int it = 0;
  for (;; ++it) {
    const LevMarState<Model2D> before = state;
    const StepResult end = LevMarStepResult(state, sample.data(), it, model, 0.0f);
    if (end == StepResult::kContinue) continue;
    EXPECT_EQ(end, StepResult::kDiverged);
    ExpectRow(state.theta.elem, before.theta);
    ExpectRow(state.prev.elem, before.prev);
    break;
  }
  EXPECT_EQ(it, outcome.iterations);
  ExpectRow(state.theta.elem, outcome.estimate);

  const auto damped = ComputeMLE(sample.data(), start, model, maxIterations, nullptr, 0, 0.1f);
  EXPECT_NE(damped.end, StepResult::kDiverged);
  EXPECT_LT(damped.estimate[2], 1000.0f);
}

// A parameter counts as converged when the step moved it by no more than its threshold, or, where
// the threshold lies below the float spacing of the parameter, by no more than two units in its
// last place. The 3D model's intensity threshold 1e-4 is below the spacing of floats from 1024 up
// (1.2e-4 in [1024, 2048)): a fit at its maximum alternating between neighbouring floats has
// converged.
TEST(LevMarStep, ChangesWithinTheFloatResolutionHaveConverged) {
  auto ulps = [](float x, int n) {
    for (int i = 0; i < n; ++i) x = std::nextafter(x, INFINITY);
    return x;
  };
  const Vector<float, 5> thresholds = Model3D::ConvergenceThresholds();
  struct Case {
    const char* name;
    int parameter;
    float before, after;
    bool converged;
  };
  const Case cases[] = {
      {"intensity one ulp apart (above its threshold)", 3, 2003.39075f, 2003.39087f, true},
      {"intensity two ulps apart", 3, 2000.0f, ulps(2000.0f, 2), true},
      {"intensity three ulps apart", 3, 2000.0f, ulps(2000.0f, 3), false},
      {"intensity below 1024: the threshold decides", 3, 700.0f, 700.0002f, false},
      {"intensity change within the threshold", 3, 700.0f, 700.00008f, true},
      {"x within its threshold", 0, 5.0f, 5.00009f, true},
      {"x beyond its threshold, many ulps", 0, 5.0f, 5.0002f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WithinConvergenceThreshold(c.after, c.before, thresholds[c.parameter]), c.converged);
    EXPECT_EQ(WithinConvergenceThreshold(c.before, c.after, thresholds[c.parameter]), c.converged);
  }
}

// The step that moves every parameter by less than its threshold ends the fit: a fit whose
// iteration 1 starts at the maximum stops there, whatever iteration 0 did.
TEST(LevMarStep, StopsOnTheStepWithinTheThresholds) {
  const std::vector<float> exact = ExpectedImage(kModel, kTruth);
  const Theta2D start{{3.6f, 4.4f, 1300.0f, 9.0f}};
  LevMarState<Model2D> state(start, 0.1f);
  ASSERT_EQ(LevMarStepResult(state, exact.data(), 0, kModel, 0.1f), StepResult::kContinue);
  state.theta = kTruth;
  EXPECT_EQ(LevMarStepResult(state, exact.data(), 1, kModel, 0.1f), StepResult::kConverged);
  ExpectRow(state.prev.elem, kTruth);
}

// The damping adapts: after a step that raised the likelihood it falls tenfold; a step that lowered
// it is taken back, and the next step starts where that one started, with tenfold damping.
TEST(LevMarStep, DampingFallsAfterGoodStepsAndBadStepsAreTakenBack) {
  const std::vector<float> sample = NoisySpot(7);
  const Theta2D start = kModel.ComputeInitialEstimate(sample.data());
  struct Case {
    const char* name;
    Theta2D next;  // where the second step is made to start
    bool takenBack;
  };
  const Case cases[] = {
      {"a step to the truth", kTruth, false},
      {"a step two pixels past the spot", {{start[0] + 2.0f, start[1], start[2], start[3]}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LevMarState<Model2D> state(start, 0.1f);
    ASSERT_EQ(LevMarStepResult(state, sample.data(), 0, kModel, 0.1f), StepResult::kContinue);
    const Theta2D first = state.prev;
    state.theta = c.next;
    ASSERT_EQ(LevMarStepResult(state, sample.data(), 1, kModel, 0.1f), StepResult::kContinue);
    ExpectRow(state.prev.elem, c.takenBack ? first : c.next);
    EXPECT_FLOAT_EQ(state.lambda, c.takenBack ? 1.0f : 0.01f);
  }

  // Undamped steps are never taken back.
  LevMarState<Model2D> undamped(start, 0.0f);
  ASSERT_TRUE(LevMarStep(undamped, sample.data(), 0, kModel, 0.0f));
  undamped.theta = cases[1].next;
  ASSERT_TRUE(LevMarStep(undamped, sample.data(), 1, kModel, 0.0f));
  ExpectRow(undamped.prev.elem, cases[1].next);
}

// Bright 3D fits end at their maximum instead of flipping one ulp in I until the iteration limit
// (17 of these 1000 spots did before the float resolution counted as converged).
TEST(ComputeMLE, BrightFitsAtTheirMaximumConverge) {
  constexpr int kSpots = 1000;
  std::mt19937 rng(20240602);
  std::uniform_real_distribution<float> offset(-1.0f, 1.0f), z(-0.2f, 0.2f);
  int iterationLimit = 0;
  for (int s = 0; s < kSpots; ++s) {
    const Vector<float, 5> truth{{5 + offset(rng), 5 + offset(rng), z(rng), 2000.0f, 10.0f}};
    const std::vector<float> sample = PoissonSample(ExpectedImage(kModel3D, truth), rng);
    const auto fit = ComputeMLEFromInitialEstimate(sample.data(), kModel3D, 100, nullptr, 0, 0.1f);
    iterationLimit += fit.end == StepResult::kContinue;
  }
  EXPECT_EQ(iterationLimit, 0);
}

TEST(ComputeMLE, DampingShrinksTheStep) {
  const std::vector<float> sample = NoisySpot(4);
  const Theta2D start{{3.5f, 4.5f, 1000.0f, 5.0f}};
  auto stepLength = [&](float lambda) {
    LevMarState<Model2D> state(start, lambda);
    LevMarStep(state, sample.data(), 0, kModel, lambda);
    double sum = 0;
    for (int k = 0; k < 2; ++k)
      sum += double(state.theta[k] - start[k]) * (state.theta[k] - start[k]);
    return std::sqrt(sum);
  };
  EXPECT_GT(stepLength(0.0f), 0.1);
  EXPECT_LT(stepLength(1000.0f), stepLength(0.0f) / 100);
}

TEST(FisherMatrix, SymmetricWithExpectedImageAndInfiniteBoundsWithoutSignal) {
  std::vector<float> ev(81, kSentinel);
  const FisherMatrixOf<Model2D> F = ComputeFisherMatrix(kModel, kTruth, ev.data());
  EXPECT_EQ(ev, ExpectedImage(kModel, kTruth));
  for (int i = 0; i < 4; ++i) {
    EXPECT_GT(F(i, i), 0.0f);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(F(i, j), F(j, i));
  }
  const Vector<float, 4> crlb = ComputeCRLB(F);
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(std::isfinite(crlb[k]) && crlb[k] > 0);

  // I = 0: the x and y derivatives vanish, so their rows are zero.
  const Vector<float, 4> dark = ComputeCRLB(ComputeFisherMatrix(kModel, {{4.0f, 4.0f, 0.0f, 5.0f}}));
  for (int k = 0; k < 4; ++k) EXPECT_EQ(dark[k], INFINITY);
}

// Fisher information of a pixel clamps mu at 1e-8, the estimator step at 1e-6: on a zero
// background far from the spot, both stay finite.
TEST(FisherMatrix, ZeroBackgroundStaysFinite) {
  const FisherMatrixOf<Model2D> F = ComputeFisherMatrix(kModel, {{4.0f, 4.0f, 500.0f, 0.0f}});
  for (float v : F.elem) EXPECT_TRUE(std::isfinite(v));
}

TEST(LogLikelihood, MatchesThePoissonSum) {
  const std::vector<float> sample = NoisySpot(5);
  const std::vector<float> mu = ExpectedImage(kModel, kTruth);
  double expected = 0;
  for (int p = 0; p < 81; ++p) expected += sample[p] * std::log(double(mu[p])) - mu[p];
  EXPECT_NEAR(ComputeLogLikelihood(kModel, kTruth, sample.data()), expected, 1e-5 * std::abs(expected));
}

// ---- two-start fit of the 3D model -------------------------------------------------------------


TEST(TwoStartFit, KeepsTheBetterLikelihoodAndTracesBAfterA) {
  std::mt19937 rng(6);
  for (float z : {-0.2f, -0.05f, 0.1f, 0.22f}) {
    SCOPED_TRACE(::testing::Message() << "z = " << z);
    const Vector<float, 5> truth{{5.2f, 4.9f, z, 3000.0f, 5.0f}};
    const std::vector<float> sample = PoissonSample(ExpectedImage(kModel3D, truth), rng);
    const int len = 60;
    std::vector<float> traceA(len * 5, kSentinel), traceB(len * 5, kSentinel),
        both(len * 5, kSentinel);
    const auto a = ComputeMLE(sample.data(), kModel3D.ComputeInitialEstimate(sample.data(), 0),
                              kModel3D, 50, traceA.data(), len, 0.1f);
    const auto b = ComputeMLE(sample.data(), kModel3D.ComputeInitialEstimate(sample.data(), 1),
                              kModel3D, 50, traceB.data(), len, 0.1f);
    const auto chosen =
        ComputeMLEFromInitialEstimate(sample.data(), kModel3D, 50, both.data(), len, 0.1f);

    const bool keepB = ComputeLogLikelihood(kModel3D, b.estimate, sample.data()) >
                       ComputeLogLikelihood(kModel3D, a.estimate, sample.data());
    const auto& expected = keepB ? b : a;
    ExpectRow(chosen.estimate.elem, expected.estimate);
    ExpectRow(chosen.initialValue.elem, expected.initialValue);
    EXPECT_EQ(chosen.iterations, expected.iterations);
    EXPECT_NEAR(chosen.estimate[2], z, 0.05f) << "the kept start must find the true side of focus";
    for (int i = 0; i < len * 5; ++i)
      ASSERT_EQ(both[i], traceB[i] != kSentinel ? traceB[i] : traceA[i]) << "trace value " << i;
  }
}

TEST(TwoStartFit, TiesKeepTheStartBelowFocus) {
  // A uniform sample: I0 = 0, so the x, y and z derivatives vanish and both fits stop at their
  // starts with equal likelihoods.
  const std::vector<float> uniform(121, 4.0f);
  std::vector<float> trace(10, kSentinel);
  const auto chosen =
      ComputeMLEFromInitialEstimate(uniform.data(), kModel3D, 20, trace.data(), 2, 0.1f);
  EXPECT_EQ(chosen.iterations, 0);
  EXPECT_EQ(chosen.estimate[2], -0.3f);
  EXPECT_EQ(chosen.estimate[3], 0.0f);
  EXPECT_EQ(trace[2], 0.3f) << "row 0 holds the second start's vector";
  EXPECT_EQ(trace[5], kSentinel);
}

TEST(TwoStartFit, NaNLikelihoodKeepsTheFirstStart) {
  std::vector<float> sample(121, 4.0f);
  sample[60] = std::numeric_limits<float>::quiet_NaN();
  const auto chosen = ComputeMLEFromInitialEstimate(sample.data(), kModel3D, 20, nullptr, 0, 0.1f);
  EXPECT_EQ(chosen.initialValue[2], -0.3f);
}

}  // namespace
}  // namespace pinpoint
