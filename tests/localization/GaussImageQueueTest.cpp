// The queue factories through the C interface: argument checks, the task chain, the cap on spots,
// empty frames, frame coordinates, agreement with the host path, camera calibration, and memory
// over a long movie.

#include "QueueRun.h"

#include "queue/ImageProcessingQueueBase.h"

#include "DeviceTest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace pinpoint::testing {
namespace {

struct BadQueueArgs {
  const char* name;
  bool threeD;
  bool nullConfig, nullCalibration, nullFactory;
  float sigma;  // 2D: the width; 3D: the x axis' sigma0
  int roisize, maxSpots;
  const char* message;
};

class InvalidQueueArguments : public ::testing::TestWithParam<BadQueueArgs> {};

TEST_P(InvalidQueueArguments, GiveANullQueueAndAnError) {
  PINPOINT_REQUIRE_DEVICE();
  const BadQueueArgs& p = GetParam();
  FactoryHandle detector = DetectorFactory(10);
  const ImageQueueConfig config{32, 24, 10, 1, 2};
  Gauss3D_Calibration calib;
  calib.x = {p.sigma, -0.15f, 0.35f, 0};
  calib.y = {1.3f, 0.15f, 0.35f, 0};
  sCMOS_CalibrationTransform* transform = nullptr;
  ClearLastError();
  ImageProcessingQueueBase* queue =
      p.threeD ? Gauss3D_CreateImageQueue(p.nullConfig ? nullptr : &config,
                                          p.nullCalibration ? nullptr : &calib, p.roisize,
                                          p.maxSpots, p.nullFactory ? nullptr : detector.get(),
                                          &transform)
               : Gauss2D_CreateImageQueue(p.nullConfig ? nullptr : &config, p.sigma, p.roisize,
                                          p.maxSpots, p.nullFactory ? nullptr : detector.get(),
                                          &transform);
  EXPECT_EQ(queue, nullptr);
  EXPECT_EQ(transform, nullptr) << "nothing is handed out for a refused queue";
  EXPECT_NE(std::string(GetLastErrorMessage()).find(p.message), std::string::npos)
      << GetLastErrorMessage();
  IPQ_Destroy(queue);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidQueueArguments,
    ::testing::Values(
        BadQueueArgs{"null_config", false, true, false, false, 1.3f, 7, 10, "config is null"},
        BadQueueArgs{"null_calibration", true, false, true, false, 1.3f, 7, 10, "calibration is null"},
        BadQueueArgs{"null_factory", false, false, false, true, 1.3f, 7, 10, "detectorFactory"},
        BadQueueArgs{"roisize_2", false, false, false, false, 1.3f, 2, 10, "roisize"},
        BadQueueArgs{"roisize_taller_than_frame", true, false, false, false, 1.3f, 25, 10, "roisize"},
        BadQueueArgs{"no_spots", false, false, false, false, 1.3f, 7, 0, "maxSpotsPerFrame"},
        BadQueueArgs{"zero_sigma", false, false, false, false, 0.0f, 7, 10, "sigma"},
        BadQueueArgs{"nan_sigma", false, false, false, false, NAN, 7, 10, "sigma"},
        BadQueueArgs{"zero_sigma0_3d", true, false, false, false, 0.0f, 9, 10, "the x axis"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GaussImageQueue, ConfigurationIsCheckedByTheQueue) {
  PINPOINT_REQUIRE_DEVICE();
  FactoryHandle detector = DetectorFactory(10);
  const ImageQueueConfig config{32, 24, 10, 1, 0};
  ClearLastError();
  EXPECT_EQ(Gauss2D_CreateImageQueue(&config, 1.3f, 7, 10, detector.get(), nullptr), nullptr);
  EXPECT_NE(std::string(GetLastErrorMessage()).find("ImageQueueConfig"), std::string::npos);
}

// detector -> extractor -> fit, in that order; a camera calibration only when asked for. The
// factory may go right after the call.
TEST(GaussImageQueue, TaskChainAndCalibration) {
  PINPOINT_REQUIRE_DEVICE();
  const ImageQueueConfig config{32, 24, 10, 1, 2};
  for (bool withCalibration : {false, true}) {
    FactoryHandle detector = DetectorFactory(10);
    sCMOS_CalibrationTransform* transform = nullptr;
    QueueHandle queue(Gauss2D_CreateImageQueue(&config, 1.3f, 7, 10, detector.get(),
                                               withCalibration ? &transform : nullptr));
    ASSERT_TRUE(queue) << GetLastErrorMessage();
    detector.reset();
    ASSERT_EQ(queue->NumTasks(), 3);
    EXPECT_STREQ(queue->GetTask(1)->GetName(), "Spot Image Extractor");
    EXPECT_STREQ(queue->GetTask(2)->GetName(), "Simple Estimation Task");
    EXPECT_EQ(transform != nullptr, withCalibration);
    ImageQueueConfig got{};
    IPQ_GetConfig(queue.get(), &got);
    EXPECT_EQ(got.imageWidth, 32);
    EXPECT_EQ(got.numStreams, 2);
  }
}

// One emitter per frame at known positions, an ideal camera: every record's ROI corner is the
// detected pixel minus roisize/2 and corner + estimate is the emitter's position; an empty frame
// gets an entry with no records.
TEST(GaussImageQueue, FramePositionIsCornerPlusEstimate) {
  PINPOINT_REQUIRE_DEVICE();
  MovieSimConfig c = SmallConfig();
  c.numEmitters = 1;
  c.photons = 5000;
  const float emitter[3] = {21.3f, 17.6f, 0};
  SimHandle sim = CreateSim(c, emitter);
  FactoryHandle detector = DetectorFactory(30);
  const ImageQueueConfig config{c.width, c.height, 10, 1, 2};
  QueueHandle queue(Gauss2D_CreateImageQueue(&config, c.sigma, 7, 10, detector.get(), nullptr));
  IPQ_Start(queue.get());
  for (int f = 0; f < 4; ++f) IPQ_PushFrameU16(queue.get(), f, NextFrame(sim.get(), c).pixels.data());
  const std::vector<uint16_t> dark(size_t(c.width) * c.height, 5);
  IPQ_PushFrameU16(queue.get(), 4, dark.data());
  IPQ_Flush(queue.get());
  for (int f = 0; f < 4; ++f) {
    const auto records = FrameResults<EstimationResult4>(queue.get(), f);
    ASSERT_EQ(records.size(), 1u) << "frame " << f;
    const EstimationResult4& r = records[0];
    EXPECT_EQ(r.roiPosition[0], 21 - 3);
    EXPECT_EQ(r.roiPosition[1], 18 - 3);
    // 5000 photons: the bound is about 0.03 pixels.
    EXPECT_NEAR(r.roiPosition[0] + r.estimate[0], emitter[0], 5 * r.crlb[0]);
    EXPECT_NEAR(r.roiPosition[1] + r.estimate[1], emitter[1], 5 * r.crlb[1]);
    EXPECT_GT(r.score, 30);
    EXPECT_LE(r.iterations, 100);
  }
  EXPECT_EQ(IPQ_GetResultCount(queue.get(), 4), 0);
  IPQ_GetResults(queue.get(), 4, nullptr, 0);
  EXPECT_EQ(IPQ_GetResultFrameCount(queue.get()), 5);
}

// More spots than maxSpotsPerFrame: exactly the cap is stored, the first spots in raster order.
TEST(GaussImageQueue, SpotsBeyondTheCapAreDropped) {
  PINPOINT_REQUIRE_DEVICE();
  MovieSimConfig c = SmallConfig();
  c.width = c.height = 64;
  std::vector<float> grid;
  for (int row = 0; row < 5; ++row)
    for (int col = 0; col < 5; ++col) grid.insert(grid.end(), {10.0f + 11 * col, 10.0f + 11 * row, 0});
  c.numEmitters = 25;
  SimHandle sim = CreateSim(c, grid.data());
  FactoryHandle detector = DetectorFactory(20);
  const ImageQueueConfig config{c.width, c.height, 10, 1, 1};
  QueueHandle queue(Gauss2D_CreateImageQueue(&config, c.sigma, 7, 12, detector.get(), nullptr));
  IPQ_Start(queue.get());
  IPQ_PushFrameU16(queue.get(), 0, NextFrame(sim.get(), c).pixels.data());
  IPQ_Flush(queue.get());
  const auto records = FrameResults<EstimationResult4>(queue.get(), 0);
  ASSERT_EQ(records.size(), 12u);
  for (size_t i = 0; i < records.size(); ++i) {  // rows 0 and 1 and the first two of row 2
    EXPECT_NEAR(records[i].roiPosition[0] + records[i].estimate[0], grid[3 * i], 0.3f);
    EXPECT_NEAR(records[i].roiPosition[1] + records[i].estimate[1], grid[3 * i + 1], 0.3f);
  }
}

// The queue's fits (emulated device) against the host path on the same frames: the host detector
// finds the same spots and cuts the same ROIs, and the host batch fit gives the same records.
TEST(GaussImageQueue, AgreesWithTheHostPath) {
  PINPOINT_REQUIRE_DEVICE();
  MovieSimConfig c = SmallConfig();
  c.width = c.height = 64;
  c.numEmitters = 12;
  c.dutyCycle = 0.5f;
  c.minSeparation = 12;
  c.border = 8;
  SimHandle sim = CreateSim(c);
  const SpotDetectorConfig detectorConfig{3, 9, 5, 7, 20, 1e30f};
  FactoryHandle detector(SpotDetector_Configure(&detectorConfig));
  const ImageQueueConfig config{c.width, c.height, 10, 1, 3};
  QueueHandle queue(Gauss2D_CreateImageQueue(&config, c.sigma, 7, 32, detector.get(), nullptr));
  IPQ_Start(queue.get());
  std::vector<std::vector<float>> frames;
  for (int f = 0; f < 10; ++f) {
    const SimFrame frame = NextFrame(sim.get(), c);
    frames.emplace_back(frame.pixels.begin(), frame.pixels.end());
    IPQ_PushFrameU16(queue.get(), f, frame.pixels.data());
  }
  IPQ_Flush(queue.get());
  int compared = 0;
  for (int f = 0; f < 10; ++f) {
    std::vector<float> scores(32), rois(32 * 49);
    std::vector<int32_t> corners(64);
    const int n = SpotDetector_ProcessFrame(frames[f].data(), c.width, c.height, 32, scores.data(),
                                            corners.data(), rois.data(), &detectorConfig);
    std::vector<EstimationResult4> host(size_t(std::max(n, 0)));
    Gauss2D_ComputeMLE(rois.data(), host.data(), n, nullptr, c.sigma, 7, 100, 0.1f, false, nullptr, 0);
    const auto queued = FrameResults<EstimationResult4>(queue.get(), f);
    ASSERT_EQ(int(queued.size()), n) << "frame " << f;
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(queued[i].roiPosition[0], corners[2 * i]);
      EXPECT_EQ(queued[i].roiPosition[1], corners[2 * i + 1]);
      EXPECT_EQ(queued[i].score, scores[i]);
      EXPECT_EQ(queued[i].iterations, host[i].iterations);
      for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(queued[i].estimate[k], host[i].estimate[k], 1e-4f * (1 + std::fabs(host[i].estimate[k])));
        EXPECT_NEAR(queued[i].crlb[k], host[i].crlb[k], 1e-4f * host[i].crlb[k]);
      }
      ++compared;
    }
  }
  EXPECT_GT(compared, 30);
}

// sCMOS pixels with their own offset, gain and read noise: with the queue's calibration set to the
// camera's maps the movie localizes as a photon-counting camera's would.
TEST(GaussImageQueue, CalibratedScmosMovieLocalizesAsWell) {
  PINPOINT_REQUIRE_DEVICE();
  MovieSimConfig c = SmallConfig();
  c.width = c.height = 96;
  c.dutyCycle = 0.5f;
  c.numEmitters = 18;
  c.minSeparation = 15;
  c.border = 8;
  c.seed = 77;
  const size_t n = size_t(c.width) * c.height;
  std::vector<float> offset(n), gain(n), variance(n);
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> spread(-1, 1);
  for (size_t i = 0; i < n; ++i) {
    offset[i] = 100 + 10 * spread(rng);
    gain[i] = 2.0f + 0.4f * spread(rng);
    variance[i] = 4 + 3 * spread(rng);  // counts^2: 0.25 to 1.75 photons^2 after the gain
  }
  GroundTruthReport reports[2];
  for (int scmos = 0; scmos < 2; ++scmos) {
    SimHandle sim = CreateSim(c);
    if (scmos) MovieSim_SetCameraMaps(sim.get(), offset.data(), gain.data(), variance.data());
    FactoryHandle detector = DetectorFactory(20);
    const ImageQueueConfig config{c.width, c.height, 8, 1, 3};
    sCMOS_CalibrationTransform* transform = nullptr;
    QueueHandle queue(Gauss2D_CreateImageQueue(&config, c.sigma, 7, 64, detector.get(),
                                               scmos ? &transform : nullptr));
    if (scmos) sCMOS_SetCameraCalibration(transform, offset.data(), gain.data(), variance.data());
    const MovieRun run = LocalizeMovie<EstimationResult4>(queue.get(), sim.get(), c, 150);
    reports[scmos] = Evaluate(run, 2.0f);
  }
  for (const GroundTruthReport& r : reports) {
    EXPECT_GE(r.jaccard, 0.9);
    EXPECT_LE(r.rmseLateral, 1.3 * r.crlbLateral);
  }
  // The read noise adds a little to the bound; the localizations stay at it.
  EXPECT_GE(reports[1].jaccard, reports[0].jaccard - 0.02);
}

// 10 000 frames pushed with back-pressure (WaitForRoom): every frame is localized, and the frames
// held, sampled throughout, never exceed what the streams, the frame window and the queue length
// account for. The queue must release frames as it goes, or the run would stall.
TEST(GaussImageQueue, LongMovieStaysWithinBoundedMemory) {
  PINPOINT_REQUIRE_DEVICE();
  MovieSimConfig c = SmallConfig();
  c.width = c.height = 32;
  c.numEmitters = 3;
  c.dutyCycle = 0.3f;
  c.border = 8;
  SimHandle sim = CreateSim(c);
  FactoryHandle detector = DetectorFactory(20);
  const ImageQueueConfig config{c.width, c.height, 6, 2, 3};
  QueueHandle queue(Gauss2D_CreateImageQueue(&config, c.sigma, 7, 8, detector.get(), nullptr));
  const int frames = 10000;
  const MovieRun run = LocalizeMovie<EstimationResult4>(queue.get(), sim.get(), c, frames);
  EXPECT_EQ(run.framesWithEntry, frames);
  EXPECT_LE(run.maxFramesInMemory, config.numStreams + config.frameWindow + config.maxQueueLength);
  EXPECT_GE(run.maxFramesInMemory, config.frameWindow);
  EXPECT_LE(IPQ_GetFramesInMemory(queue.get()), config.frameWindow - 1)
      << "after the flush only the window's newest frames stay";
  EXPECT_GT(run.locs.size(), size_t(frames) / 2);
}

}  // namespace
}  // namespace pinpoint::testing
