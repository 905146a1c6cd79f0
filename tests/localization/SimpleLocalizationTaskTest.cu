// The localization task on its own, fed by a task that hands out preset ROIs per frame: its
// records are the host fits of the same ROIs, with the ROI corners and scores passed through; a
// frame without spots gets an empty entry; the 3D fit keeps the start below focus on a tie.

#include "PresetSpotSource.h"
#include "estimation/EstimateSpot.h"
#include "localization/SimpleLocalizationTask.h"
#include "psf/Gauss2DModel.h"
#include "psf/Gauss3DModel.h"
#include "queue/ImageProcessingQueue.h"

#include "DeviceTest.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace pinpoint {
namespace {

using testing::PresetFrame;
using testing::PresetSpotSource;

// Runs frames 0 ... n-1 of the preset through a queue ending in the localization task.
template <typename Calibration>
ResultContainer<LocalizationResultOf<Calibration>>* RunTask(
    ImageProcessingQueue<LocalizationResultOf<Calibration>>& queue, const Calibration& calibration,
    int roisize, int maxSpots, std::map<int, PresetFrame> frames) {
  const int numStreams = queue.GetConfig().numStreams;
  const int n = int(frames.size());
  auto* source = new PresetSpotSource(numStreams, roisize, maxSpots, std::move(frames));
  queue.AddTask(source);
  queue.AddTask(new SimpleLocalizationTask<Calibration>(numStreams, calibration, source,
                                                        queue.GetResultContainer()));
  const std::vector<float> pixels(size_t(queue.GetConfig().imageWidth) * queue.GetConfig().imageHeight);
  queue.Start();
  for (int f = 0; f < n; ++f) queue.PushFrame(f, pixels.data(), FramePixel_F32);
  queue.Flush();
  return queue.GetResultContainer();
}

template <typename Model>
PresetFrame PoissonSpots(const Model& model, const std::vector<typename Model::Theta>& thetas,
                         std::mt19937& rng) {
  PresetFrame f;
  const int S = model.roisize * model.roisize;
  std::vector<float> mu(static_cast<size_t>(S));
  for (size_t i = 0; i < thetas.size(); ++i) {
    ComputeExpectedValue(model, thetas[i], mu.data());
    for (float m : mu) f.rois.push_back(float(std::poisson_distribution<int>(m)(rng)));
    f.corners.push_back({int(10 * i), int(100 + i)});
    f.scores.push_back(50.0f + float(i));
  }
  return f;
}

template <typename Result>
std::vector<Result> Records(ResultContainer<Result>* results, int frame) {
  const int n = results->GetResultCount(frame);
  std::vector<Result> records(size_t(n < 0 ? 0 : n));
  if (n >= 0) results->GetResults(frame, records.data(), records.size() * sizeof(Result));
  return records;
}

// Every record is the host fit of its ROI (same routine, same settings), with corner and score.
TEST(SimpleLocalizationTask, RecordsAreTheFitsOfTheRois2D) {
  PINPOINT_REQUIRE_DEVICE();
  const int roisize = 7;
  const float sigma = 1.3f;
  const Gauss2D_Model_XYIBg<float> model{sigma, roisize};
  std::mt19937 rng(5);
  std::map<int, PresetFrame> frames;
  frames[0] = PoissonSpots(model, {{{3.2f, 2.9f, 1500, 10}}, {{2.7f, 3.4f, 800, 5}}, {{3, 3, 3000, 20}}}, rng);
  frames[1] = PresetFrame{};  // no spots
  frames[2] = PoissonSpots(model, {{{3.5f, 3.5f, 1200, 8}}}, rng);
  ImageProcessingQueue<LocalizationResultOf<float>> queue(ImageQueueConfig(16, 16, 20, 1, 2));
  auto* results = RunTask(queue, sigma, roisize, 4, frames);

  EXPECT_EQ(results->GetFrameCount(), 3);
  EXPECT_EQ(results->GetResultCount(1), 0) << "a frame without spots has an empty entry";
  for (int f : {0, 2}) {
    const auto records = Records(results, f);
    const PresetFrame& preset = frames[f];
    ASSERT_EQ(records.size(), preset.corners.size());
    for (size_t i = 0; i < records.size(); ++i) {
      const auto fit = EstimateSpot<kBounds | kLogLikelihood>(
          model, preset.rois.data() + i * roisize * roisize, nullptr, FitSettings<float>{100, 0.1f});
      for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(records[i].estimate[k], fit.estimate[k], 1e-4f * (1 + std::fabs(fit.estimate[k])));
        EXPECT_NEAR(records[i].crlb[k], fit.crlb[k], 1e-4f * fit.crlb[k]);
        EXPECT_EQ(records[i].initialValue[k], fit.initialValue[k]);
      }
      EXPECT_EQ(records[i].iterations, fit.iterations);
      EXPECT_LE(records[i].iterations, 100);
      EXPECT_NEAR(records[i].logLikelihood, fit.logLikelihood, 1e-5f * std::fabs(fit.logLikelihood));
      EXPECT_EQ(records[i].roiPosition.x, preset.corners[i].x);
      EXPECT_EQ(records[i].roiPosition.y, preset.corners[i].y);
      EXPECT_EQ(records[i].score, preset.scores[i]);
    }
  }
}

// 3D: the record is the fit from z = -0.3 unless the fit from z = +0.3 reaches a strictly higher
// log-likelihood. A flat ROI ties (no fit can move, I0 = 0) and keeps the start below focus; spots
// across the z range exercise both outcomes.
TEST(SimpleLocalizationTask, ThreeDKeepsTheStrictlyBetterStart) {
  PINPOINT_REQUIRE_DEVICE();
  const int roisize = 9;
  Gauss3D_Calibration calib;
  calib.x = {1.3f, -0.15f, 0.35f, 0.0f};
  calib.y = {1.3f, 0.15f, 0.35f, 0.0f};
  const Gauss2D_Model_XYZIBg<float> model{roisize, calib};
  const size_t S = size_t(roisize) * roisize;
  std::mt19937 rng(9);
  std::vector<Vector<float, 5>> thetas;
  for (int i = 0; i < 24; ++i) thetas.push_back({{4.1f, 3.8f, -0.27f + 0.025f * float(i), 600, 15}});
  PresetFrame frame = PoissonSpots(model, thetas, rng);
  frame.rois.insert(frame.rois.begin(), S, 4.0f);  // the flat ROI first
  frame.corners.insert(frame.corners.begin(), int2{1, 2});
  frame.scores.insert(frame.scores.begin(), 0.0f);
  std::map<int, PresetFrame> frames{{0, frame}};
  ImageProcessingQueue<LocalizationResultOf<Gauss3D_Calibration>> queue(ImageQueueConfig(16, 16, 20, 1, 1));
  auto* results = RunTask(queue, calib, roisize, 32, frames);

  const auto records = Records(results, 0);
  ASSERT_EQ(records.size(), thetas.size() + 1);
  EXPECT_EQ(records[0].initialValue[2], -0.3f);
  EXPECT_EQ(records[0].iterations, 0);
  int keptUpper = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const float* sample = frame.rois.data() + i * S;
    float ll[2];
    Vector<float, 5> estimate[2];
    for (int start = 0; start < 2; ++start) {
      const auto fit = ComputeMLE(sample, model.ComputeInitialEstimate(sample, start), model, 100,
                                  nullptr, 0, 0.1f);
      estimate[start] = fit.estimate;
      ll[start] = ComputeLogLikelihood(model, fit.estimate, sample);
    }
    const int kept = ll[1] > ll[0] ? 1 : 0;
    keptUpper += kept;
    EXPECT_EQ(records[i].initialValue[2], kept ? 0.3f : -0.3f) << "spot " << i;
    EXPECT_NEAR(records[i].estimate[2], estimate[kept][2], 1e-4f) << "spot " << i;
  }
  EXPECT_GT(keptUpper, 0);
  EXPECT_LT(keptUpper, int(records.size()) - 1);
}

TEST(SimpleLocalizationTask, NeedsASourceAndAContainer) {
  PINPOINT_REQUIRE_DEVICE();
  ResultContainer<LocalizationResultOf<float>> results;
  PresetSpotSource source(1, 7, 4, {});
  EXPECT_THROW(SimpleLocalizationTask<float>(1, 1.3f, nullptr, &results), std::invalid_argument);
  EXPECT_THROW(SimpleLocalizationTask<float>(1, 1.3f, &source, nullptr), std::invalid_argument);
  EXPECT_THROW(SimpleLocalizationTask<float>(0, 1.3f, &source, &results), std::invalid_argument);
}

}  // namespace
}  // namespace pinpoint
