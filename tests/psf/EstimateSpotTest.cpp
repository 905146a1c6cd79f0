// The fitting routine every path calls: its start choice and the extras it computes at the
// estimate, against the estimator routines called one by one.

#include "PsfTestSupport.h"

#include "estimation/EstimateSpot.h"
#include "psf/Gauss2DModel.h"
#include "psf/Gauss3DModel.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pinpoint
