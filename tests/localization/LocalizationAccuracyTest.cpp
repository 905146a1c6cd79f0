// Simulated movies through the Gaussian localization queues, evaluated against their ground truth:
// at low density the queues find nearly every emitter and localize it at the Cramer-Rao bound.

#include "QueueRun.h"

#include "DeviceTest.h"

#include <gtest/gtest.h>

#include <cmath>

namespace pinpoint::testing {
namespace {

// 0.1 active emitters per um^2 at 100 nm pixels (0.001 per pixel), 1500 photons on 10 per pixel.
// Single-emitter fits are biased where another emitter's light falls into the ROI; that is a matter
// of density, not of the queue, so the emitters stay 15 pixels apart (more than half a ROI plus
// five PSF widths, also for the widest 3D spots) and the movie shows the queue's own accuracy.
MovieSimConfig LowDensityMovie(bool astigmatic) {
  MovieSimConfig c = SmallConfig();
  c.width = c.height = 128;
  c.dutyCycle = 0.5f;
  c.meanOnFrames = 3;
  c.numEmitters = int(std::lround(0.001 * c.width * c.height / c.dutyCycle));
  c.minSeparation = 15;
  c.photons = 1500;
  c.background = 10;
  c.astigmatic = astigmatic;
  c.border = 8;  // the detector does not look within a ROI of the frame's edges
  c.seed = astigmatic ? 31 : 13;
  return c;
}

TEST(LocalizationAccuracy, Gauss2DQueueReachesTheBound) {
  PINPOINT_REQUIRE_DEVICE();
  const MovieSimConfig c = LowDensityMovie(false);
  SimHandle sim = CreateSim(c);
  FactoryHandle detector = DetectorFactory(20);
  const ImageQueueConfig qc{c.width, c.height, 8, 1, 3};
  QueueHandle queue(Gauss2D_CreateImageQueue(&qc, c.sigma, 7, 256, detector.get(), nullptr));
  ASSERT_TRUE(queue) << GetLastErrorMessage();
  const MovieRun run = LocalizeMovie<EstimationResult4>(queue.get(), sim.get(), c, 200);
  const GroundTruthReport r = Evaluate(run, 2.0f);
  std::printf("2D: %d truth, %d locs, recall %.3f precision %.3f jaccard %.3f rmse %.4f crlb %.4f\n",
              r.numTruth, r.numLocalizations, r.recall, r.precision, r.jaccard, r.rmseLateral, r.crlbLateral);
  EXPECT_EQ(run.framesWithEntry, 200);
  EXPECT_GE(r.jaccard, 0.9);
  EXPECT_LE(r.rmseLateral, 1.3 * r.crlbLateral);
}

TEST(LocalizationAccuracy, Gauss3DQueueReachesTheBound) {
  PINPOINT_REQUIRE_DEVICE();
  const MovieSimConfig c = LowDensityMovie(true);
  SimHandle sim = CreateSim(c);
  FactoryHandle detector = DetectorFactory(20);
  const ImageQueueConfig qc{c.width, c.height, 8, 1, 3};
  QueueHandle queue(Gauss3D_CreateImageQueue(&qc, &c.calibration, 9, 256, detector.get(), nullptr));
  ASSERT_TRUE(queue) << GetLastErrorMessage();
  const MovieRun run = LocalizeMovie<EstimationResult5>(queue.get(), sim.get(), c, 200);
  const GroundTruthReport r = Evaluate(run, 2.0f);
  std::printf("3D: %d truth, %d locs, recall %.3f precision %.3f jaccard %.3f rmse %.4f crlb %.4f rmsez %.4f crlbz %.4f\n",
              r.numTruth, r.numLocalizations, r.recall, r.precision, r.jaccard, r.rmseLateral, r.crlbLateral, r.rmseAxial, r.crlbAxial);
  EXPECT_GE(r.jaccard, 0.9);
  EXPECT_LE(r.rmseLateral, 1.3 * r.crlbLateral);
  EXPECT_LE(r.rmseAxial, 1.3 * r.crlbAxial);
}

}  // namespace
}  // namespace pinpoint::testing
