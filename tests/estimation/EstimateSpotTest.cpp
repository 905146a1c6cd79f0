// The fitting routine every path calls: its start choice and the extras it computes at the
// estimate, against the estimator routines called one by one.

#include "psf/PsfTestSupport.h"

#include "estimation/EstimateSpot.h"
#include "psf/Gauss2DModel.h"
#include "psf/Gauss3DModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace pinpoint {
namespace {

using testing::ExpectedImage;
using testing::PoissonSample;
using testing::TypicalCalibration;

template <int K>
void ExpectSame(const Vector<float, K>& a, const Vector<float, K>& b, const char* what) {
  for (int k = 0; k < K; ++k) EXPECT_EQ(a[k], b[k]) << what << " component " << k;
}

// For a 2D and a two-start 3D model, with and without a given start: the estimate, start and
// iterations are those of the estimator's own fit, the bounds and log-likelihood those at the
// estimate, and outputs not asked for stay 0.
template <typename Model>
void CheckAgainstTheParts(const Model& model, const typename Model::Theta& truth, unsigned seed) {
  using Theta = typename Model::Theta;
  std::mt19937 rng(seed);
  const std::vector<float> sample = PoissonSample(ExpectedImage(model, truth), rng);
  const FitSettings<float> settings{30, 0.1f};
  Theta given = truth;  // differs from every model start
  given[0] += 0.6f;
  given[1] -= 0.4f;

  const Theta* const starts[] = {nullptr, &given};
  for (const Theta* start : starts) {
    SCOPED_TRACE(start ? "given start" : "model's starts");
    const MLEOutcome<Model> fit =
        start ? ComputeMLE(sample.data(), *start, model, 30, nullptr, 0, 0.1f)
              : ComputeMLEFromInitialEstimate(sample.data(), model, 30, nullptr, 0, 0.1f);
    ASSERT_GT(fit.iterations, 1);

    const SpotEstimate<Model> all =
        EstimateSpot<kBounds | kLogLikelihood>(model, sample.data(), start, settings);
    ExpectSame(all.estimate, fit.estimate, "estimate");
    ExpectSame(all.initialValue, fit.initialValue, "initialValue");
    EXPECT_EQ(all.iterations, fit.iterations);
    ExpectSame(all.crlb, ComputeCRLB(ComputeFisherMatrix(model, fit.estimate)), "crlb");
    EXPECT_EQ(all.logLikelihood, ComputeLogLikelihood(model, fit.estimate, sample.data()));

    const SpotEstimate<Model> bare =
        EstimateSpot<kEstimateOnly>(model, sample.data(), start, settings);
    ExpectSame(bare.estimate, fit.estimate, "estimate");
    for (int k = 0; k < Model::K; ++k) EXPECT_EQ(bare.crlb[k], 0.0f);
    EXPECT_EQ(bare.logLikelihood, 0.0f);

    const EstimationResult<Theta> record = ToEstimationResult(all, int2{7, 9}, 2.5f);
    ExpectSame(record.estimate, all.estimate, "record estimate");
    ExpectSame(record.crlb, all.crlb, "record crlb");
    EXPECT_EQ(record.iterations, all.iterations);
    EXPECT_EQ(record.roiPosition.x, 7);
    EXPECT_EQ(record.roiPosition.y, 9);
    EXPECT_EQ(record.score, 2.5f);
    EXPECT_EQ(record.logLikelihood, all.logLikelihood);
  }
}

TEST(EstimateSpot, AssemblesTheFitBoundsAndLikelihood2D) {
  CheckAgainstTheParts(Gauss2D_Model_XYIBg<float>{1.3f, 9}, {{4.3f, 3.8f, 1500.0f, 8.0f}}, 1);
}

TEST(EstimateSpot, AssemblesTheFitBoundsAndLikelihood3D) {
  CheckAgainstTheParts(Gauss2D_Model_XYZIBg<float>{11, TypicalCalibration()},
                       {{5.2f, 4.9f, 0.1f, 3000.0f, 5.0f}}, 2);
}

// ---- fit status ---------------------------------------------------------------------------------

using Model2D = Gauss2D_Model_XYIBg<float>;
using Theta2D = Model2D::Theta;

const Model2D kModel{1.3f, 9};
const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<float> Spot(const Theta2D& truth, unsigned seed) {
  std::mt19937 rng(seed);
  return PoissonSample(ExpectedImage(kModel, truth), rng);
}

struct StatusCase {
  const char* name;
  std::vector<float> sample;
  bool givenStart;  // else the model's start
  Theta2D start;
  int maxIterations;
  FitStatus expected;
};

// Each status, and the order in which they apply when several do.
TEST(FitStatus, ClassifiesHowTheFitEnded) {
  const Theta2D centre{{4.3f, 3.8f, 1500.0f, 8.0f}};
  const std::vector<float> spot = Spot(centre, 3);
  std::vector<float> withNaN = spot;
  withNaN[40] = kNaN;
  const Theta2D onLimit{{2.0f, 4.0f, 1500.0f, 8.0f}};
  const StatusCase cases[] = {
      {"converged", spot, false, {}, 30, FitStatus_Converged},
      {"iteration limit", spot, false, {}, 2, FitStatus_IterationLimit},
      {"no iterations", spot, false, {}, 0, FitStatus_IterationLimit},
      {"spot at x = 0.5 is held at x = 2", Spot({{0.5f, 4.0f, 1500.0f, 8.0f}}, 4), false, {}, 30,
       FitStatus_AtLimit},
      {"at a limit beats the iteration limit", spot, true, onLimit, 0, FitStatus_AtLimit},
      {"upper position limit", spot, true, {{4.0f, 8.0f, 1500.0f, 8.0f}}, 0, FitStatus_AtLimit},
      {"no signal: singular system", std::vector<float>(81, 0.0f), true, centre, 30,
       FitStatus_Singular},
      {"NaN pixel: the first step is refused", withNaN, false, {}, 30, FitStatus_NonFinite},
      {"NaN start", spot, true, {{kNaN, 4.0f, 1500.0f, 8.0f}}, 0, FitStatus_NonFinite},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SpotEstimate<Model2D> fit = EstimateSpot<kEstimateOnly>(
        kModel, c.sample.data(), c.givenStart ? &c.start : nullptr,
        FitSettings<float>{c.maxIterations, 0.1f});
    EXPECT_EQ(fit.status, c.expected);
  }
}

// The runaway fixture of the estimator test (undamped steps): the fit keeps a finite vector but
// says it diverged, and a coordinate on a bound does not hide that.
TEST(FitStatus, RunawayIsNonFiniteEvenOnALimit) {
  const Model2D model{2.75f, 6};
  const std::vector<float> sample = {0, 1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const SpotEstimate<Model2D> fit = EstimateSpot<kBounds | kLogLikelihood>(
      model, sample.data(), nullptr, FitSettings<float>{30, 0.0f});
  EXPECT_EQ(fit.status, FitStatus_NonFinite);
  EXPECT_TRUE(model.AtCoordinateLimit(fit.estimate));
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(std::isfinite(fit.estimate[k])) << "component " << k;
}

// The 3D model's z range counts as a coordinate limit.
TEST(FitStatus, ZOnItsLimitIsAtLimit) {
  const Gauss2D_Model_XYZIBg<float> model{11, TypicalCalibration()};
  std::mt19937 rng(5);
  const std::vector<float> sample =
      PoissonSample(ExpectedImage(model, {{5.2f, 4.9f, 0.0f, 3000.0f, 5.0f}}), rng);
  for (float z : {-0.3f, 0.3f, 0.1f}) {
    SCOPED_TRACE(::testing::Message() << "z = " << z);
    const Vector<float, 5> start{{5.0f, 5.0f, z, 3000.0f, 5.0f}};
    const auto fit =
        EstimateSpot<kEstimateOnly>(model, sample.data(), &start, FitSettings<float>{0, 0.1f});
    EXPECT_EQ(fit.status, z == 0.1f ? FitStatus_IterationLimit : FitStatus_AtLimit);
  }
}

}  // namespace
}  // namespace pinpoint
