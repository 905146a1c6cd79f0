// The structured-illumination queue through the C interface: its argument checks, the frames
// before the first full window, and whole simulated movies under shifted sinusoidal patterns with
// known truth: every emitter found, precision at the bound, better than the Gaussian queue.

#include "SilmTestSupport.h"
#include "localization/QueueRun.h"

#include <gtest/gtest.h>

#include "DeviceTest.h"

#include <pinpoint/pinpoint.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace pinpoint::testing {
namespace {

constexpr int kRoisize = 9;

// The queue's table for a movie whose frame k is lit by patterns[k mod P]: window frame f of
// frame n is frame n - W + 1 + f, fitted with table record (n + f) mod P.
std::vector<SILM_Modulation> QueueTable(const std::vector<SILM_Modulation>& patterns, int window) {
  const int P = int(patterns.size());
  std::vector<SILM_Modulation> table(patterns.size());
  for (int j = 0; j < P; ++j) table[size_t(j)] = patterns[size_t(((j - window + 1) % P + P) % P)];
  return table;
}

// Emitters always on, far apart, on a photon-counting camera, under six patterns (three phases
// along x, three along y, each with a sixth of the excitation: I is the photons of one cycle).
MovieSimConfig PatternedMovie(const std::vector<SILM_Modulation>& patterns) {
  MovieSimConfig c = SmallConfig();
  c.width = c.height = 80;
  c.numEmitters = 14;
  c.minSeparation = 14;
  c.border = 8;
  c.photons = 6000;  // a cycle's photons; 1000 a frame on average
  c.background = 4;
  c.seed = 2024;
  c.numPatterns = int(patterns.size());
  for (size_t i = 0; i < patterns.size(); ++i) c.patterns[i] = patterns[i];
  return c;
}

struct Movie {
  std::vector<SILM_Modulation> patterns = PhaseStepPatterns(3, 1.2f, 0.9f);
  MovieSimConfig config = PatternedMovie(patterns);
};

TEST(SilmImageQueue, InvalidArgumentsGiveANullQueueAndALastError) {
  PINPOINT_REQUIRE_DEVICE();  // runs queues or device records; the cuda build without a GPU skips
  const Movie movie;
  const FactoryHandle factory = DetectorFactory(20, kRoisize);
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // What a case changes: the params, the configuration, the modulation table, minFrameIntensity.
  struct Arguments {
    SILM_ASW_Params params = SilmParams(kRoisize, 6, 1.3f, 30);
    ImageQueueConfig config{80, 80, 10, 6, 2};
    std::vector<SILM_Modulation> table;
    float minFrameIntensity = 20.0f;
  };
  struct Case {
    const char* name;
    std::function<void(Arguments&)> change;
    bool nullParams, nullConfig, nullFactory, nullModulation;
    const char* message;
  };
  const auto none = [](Arguments&) {};
  const Case cases[] = {
      {"null params", none, true, false, false, false, "params is null"},
      {"null config", none, false, true, false, false, "config is null"},
      {"null factory", none, false, false, true, false, "factory is null"},
      {"null modulation", none, false, false, false, true, "modulation is null"},
      {"no patterns", [](Arguments& a) { a.params.numPatterns = 0; }, false, false, false, false,
       "params->numPatterns must be at least 1, got 0"},
      {"window 0", [](Arguments& a) { a.config.frameWindow = 0; }, false, false, false, false,
       "frameWindow"},
      {"sigma 0", [](Arguments& a) { a.params.sigma = 0; }, false, false, false, false,
       "params->sigma must be positive and finite, got 0"},
      {"roisize 2", [](Arguments& a) { a.params.roisize = 2; }, false, false, false, false,
       "roisize"},
      {"negative iterations", [](Arguments& a) { a.params.maxIterations = -1; }, false, false,
       false, false, "params->maxIterations must not be negative, got -1"},
      {"iterations beyond the limit",
       [](Arguments& a) { a.params.maxIterations = PINPOINT_MAX_ITERATIONS + 1; }, false, false,
       false, false, "maxIterations 1001 exceeds the limit of 1000"},
      {"NaN lambda", [](Arguments& a) { a.params.levMarLambda = kNaN; }, false, false, false,
       false, "params->levMarLambda must be finite and not negative, got nan"},
      {"infinite minFrameIntensity", [](Arguments& a) { a.minFrameIntensity = kInf; }, false,
       false, false, false, "minFrameIntensity must be finite, got inf"},
      {"NaN depth", [](Arguments& a) { a.table[4].depth = kNaN; }, false, false, false, false,
       "modulation[4].depth must be finite, got nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Arguments a;
    a.table = QueueTable(movie.patterns, 6);
    c.change(a);
    ClearLastError();
    ImageProcessingQueueBase* queue = SILM_CreateImageQueue(
        c.nullParams ? nullptr : &a.params, c.nullConfig ? nullptr : &a.config,
        c.nullFactory ? nullptr : factory.get(), 16, a.minFrameIntensity,
        c.nullModulation ? nullptr : a.table.data());
    EXPECT_EQ(queue, nullptr);
    if (queue) IPQ_Destroy(queue);
    EXPECT_NE(std::string(GetLastErrorMessage()).find(c.message), std::string::npos)
        << GetLastErrorMessage();
  }
  const std::vector<SILM_Modulation> table = QueueTable(movie.patterns, 6);
  ClearLastError();
  const SILM_ASW_Params params = SilmParams(kRoisize, 6, 1.3f, 30);
  const ImageQueueConfig config{80, 80, 10, 6, 2};
  QueueHandle queue(SILM_CreateImageQueue(&params, &config, factory.get(), 16, 20.0f, table.data()));
  EXPECT_NE(queue.get(), nullptr) << GetLastErrorMessage();
  EXPECT_STREQ(GetLastErrorMessage(), "");
}

// Localizations of frames W - 1 ... of the movie against the truth of those frames.
GroundTruthReport EvaluateFrom(const MovieRun& run, int firstFrame) {
  std::vector<GroundTruthSpot> truth;
  for (const GroundTruthSpot& t : run.truth)
    if (t.frame >= firstFrame) truth.push_back(t);
  const GroundTruthMatchSettings settings{2.0f, 0, GROUND_TRUTH_MATCH_OPTIMAL};
  GroundTruthReport report{};
  GroundTruth_Evaluate(run.locs.data(), int(run.locs.size()), truth.data(), int(truth.size()),
                       &settings, &report, nullptr, nullptr);
  return report;
}

// The movie through the structured-illumination queue (window of one cycle) and, frame by frame,
// through the Gaussian queue. Every emitter is found in every full window; the spread of the
// positions is that of an efficient estimator, within 15 % of the bound (with about 1000
// localizations the RMSE itself scatters by about 2 %); and it beats the single-frame fits.
TEST(SilmImageQueue, SimulatedMovieIsLocalizedAtTheBoundAndBetterThanTheGaussianQueue) {
  PINPOINT_REQUIRE_DEVICE();  // runs queues or device records; the cuda build without a GPU skips
  const Movie movie;
  const int window = int(movie.patterns.size()), frames = 80;
  const std::vector<SILM_Modulation> table = QueueTable(movie.patterns, window);
  const SILM_ASW_Params params = SilmParams(kRoisize, window, movie.config.sigma, 50);
  const ImageQueueConfig config{movie.config.width, movie.config.height, 10, window, 3};

  const FactoryHandle factory = DetectorFactory(20, kRoisize);
  QueueHandle silm(SILM_CreateImageQueue(&params, &config, factory.get(), 32, 20.0f, table.data()));
  ASSERT_NE(silm.get(), nullptr) << GetLastErrorMessage();
  SimHandle sim = CreateSim(movie.config);
  const MovieRun run = LocalizeMovie<EstimationResult4>(silm.get(), sim.get(), movie.config, frames);
  EXPECT_EQ(run.framesWithEntry, frames - window + 1) << "frames before the first full window";
  for (int f = 0; f < window - 1; ++f) EXPECT_EQ(IPQ_GetResultCount(silm.get(), f), -1);
  const GroundTruthReport report = EvaluateFrom(run, window - 1);
  EXPECT_EQ(report.numTruth, movie.config.numEmitters * (frames - window + 1));
  EXPECT_EQ(report.falseNegatives, 0);
  EXPECT_EQ(report.falsePositives, 0);
  EXPECT_LE(report.rmseLateral, 1.15f * report.crlbLateral);
  EXPECT_GE(report.rmseLateral, 0.85f * report.crlbLateral);

  const ImageQueueConfig single{movie.config.width, movie.config.height, 10, 1, 3};
  QueueHandle gauss(Gauss2D_CreateImageQueue(&single, movie.config.sigma, kRoisize, 32,
                                             factory.get(), nullptr));
  SimHandle again = CreateSim(movie.config);
  const MovieRun gaussRun =
      LocalizeMovie<EstimationResult4>(gauss.get(), again.get(), movie.config, frames);
  const GroundTruthReport gaussReport = EvaluateFrom(gaussRun, window - 1);
  EXPECT_LT(report.rmseLateral, gaussReport.rmseLateral);
  RecordProperty("silm_rmse", std::to_string(report.rmseLateral));
  RecordProperty("gauss_rmse", std::to_string(gaussReport.rmseLateral));
  std::printf("SILM RMSE %.4f (bound %.4f), Gaussian queue RMSE %.4f (recall %.3f)\n",
              report.rmseLateral, report.crlbLateral, gaussReport.rmseLateral, gaussReport.recall);
}

// Patterns with relint 1 each, so a cycle of six excites six frames' worth of photons: every
// record of the movie ends within 5 of its Cramer-Rao bounds of the emitter it belongs to, at 8
// and 30 background photons per pixel and frame, and every emitter is found in every full window.
TEST(SilmImageQueue, UnitRelintPerPatternRecordsEndAtTheTruthWithinTheBounds) {
  PINPOINT_REQUIRE_DEVICE();  // runs queues or device records; the cuda build without a GPU skips
  const std::vector<SILM_Modulation> patterns = UnitRelint(PhaseStepPatterns(3, 1.2f, 0.9f));
  constexpr int kRoi = 7;  // the tool's default for a width of 1.3 pixels
  const int window = int(patterns.size()), frames = 30;
  const std::vector<SILM_Modulation> table = QueueTable(patterns, window);
  const FactoryHandle factory = DetectorFactory(20, kRoi);
  for (const float background : {8.0f, 30.0f}) {
    SCOPED_TRACE(::testing::Message() << "background " << background);
    MovieSimConfig movie = PatternedMovie(patterns);
    movie.photons = 2000;  // in a frame, on average over the cycle
    movie.background = background;
    const SILM_ASW_Params params = SilmParams(kRoi, window, movie.sigma, 50);
    const ImageQueueConfig config{movie.width, movie.height, 10, window, 3};
    QueueHandle queue(
        SILM_CreateImageQueue(&params, &config, factory.get(), 32, 20.0f, table.data()));
    ASSERT_NE(queue.get(), nullptr) << GetLastErrorMessage();
    SimHandle sim = CreateSim(movie);
    const MovieRun run = LocalizeMovie<EstimationResult4>(queue.get(), sim.get(), movie, frames);
    EXPECT_EQ(int(run.locs.size()), movie.numEmitters * (frames - window + 1));
    int strays = 0;
    for (const GroundTruthLocalization& loc : run.locs) {
      const GroundTruthSpot* nearest = nullptr;
      for (const GroundTruthSpot& t : run.truth)
        if (t.frame == loc.frame &&
            (!nearest || std::hypot(t.x - loc.x, t.y - loc.y) <
                             std::hypot(nearest->x - loc.x, nearest->y - loc.y)))
          nearest = &t;
      if (!nearest || !(std::abs(loc.x - nearest->x) <= 5 * loc.crlbX) ||
          !(std::abs(loc.y - nearest->y) <= 5 * loc.crlbY))
        ++strays;
    }
    EXPECT_EQ(strays, 0) << "of " << run.locs.size() << " records further than 5 bounds away";
  }
}

// A queue of blank 16 x 16 frames: every frame with a complete window gets an entry (empty), so
// a frame without one is a dropped window.
struct BlankFrameQueue {
  static constexpr int kWindow = 4, kSize = 16;
  const std::vector<SILM_Modulation> patterns = PhaseStepPatterns(2, 1.2f, 0.9f);
  const FactoryHandle factory = DetectorFactory(20, 7);
  const std::vector<uint16_t> blank = std::vector<uint16_t>(kSize * kSize, 0);
  QueueHandle queue;

  BlankFrameQueue() {
    const SILM_ASW_Params params = SilmParams(7, kWindow, 1.3f, 20);
    const ImageQueueConfig config{kSize, kSize, 1000, kWindow, 3};
    const std::vector<SILM_Modulation> table = QueueTable(patterns, kWindow);
    queue.reset(SILM_CreateImageQueue(&params, &config, factory.get(), 8, 0.0f, table.data()));
    if (queue) IPQ_Start(queue.get());
  }
  void Push(int frame) { IPQ_PushFrameU16(queue.get(), frame, blank.data()); }
  // Frames from kWindow - 1 to lastFrame without an entry.
  std::vector<int> WithoutEntry(int lastFrame) const {
    std::vector<int> frames;
    for (int f = kWindow - 1; f <= lastFrame; ++f)
      if (IPQ_GetResultCount(queue.get(), f) < 0) frames.push_back(f);
    return frames;
  }
  std::string Error() const { return IPQ_GetLastError(queue.get()); }
};

// Frame 10 pushed last: frames 11 ... 13 ran without it, and by the time it came the frames of
// its own window (7 ... 9) were gone. All four windows are dropped, each with an error that names
// the frame and what its window lost, counting the drops; the frames before the first full window
// are left out without one.
TEST(SilmImageQueue, WindowsThatLostFramesAreReportedOnTheQueueError) {
  PINPOINT_REQUIRE_DEVICE();  // runs queues or device records; the cuda build without a GPU skips
  BlankFrameQueue q;
  ASSERT_NE(q.queue.get(), nullptr) << GetLastErrorMessage();
  for (int f = 0; f <= 30; ++f)
    if (f != 10) q.Push(f);
  IPQ_Flush(q.queue.get());
  EXPECT_EQ(q.WithoutEntry(30), (std::vector<int>{10, 11, 12, 13}));
  EXPECT_NE(q.Error().find("its window lost frame 10 "), std::string::npos) << q.Error();
  EXPECT_NE(q.Error().find("3 windows dropped so far"), std::string::npos) << q.Error();

  q.Push(10);
  IPQ_Flush(q.queue.get());
  EXPECT_EQ(q.WithoutEntry(30), (std::vector<int>{10, 11, 12, 13}));
  EXPECT_EQ(q.Error().rfind("frame 10: ", 0), 0u) << q.Error();
  EXPECT_NE(q.Error().find("its window lost frames 7-9 "), std::string::npos) << q.Error();
  EXPECT_NE(q.Error().find("frames must be pushed in order"), std::string::npos) << q.Error();
  EXPECT_NE(q.Error().find("4 windows dropped so far"), std::string::npos) << q.Error();
  for (int f = 0; f < BlankFrameQueue::kWindow - 1; ++f)
    EXPECT_EQ(IPQ_GetResultCount(q.queue.get(), f), -1);
}

// Four threads push interleaved frames (thread t: t, t + 4, ...) without waiting for each other,
// so frames arrive out of order. Every frame with a complete window gets its entry; every one
// that lost a frame is counted on the queue's error, which stays "" when none did.
TEST(SilmImageQueue, SeveralPushingThreadsLoseNoWindowSilently) {
  PINPOINT_REQUIRE_DEVICE();  // runs queues or device records; the cuda build without a GPU skips
  constexpr int kThreads = 4, kFrames = 1200;
  BlankFrameQueue q;
  ASSERT_NE(q.queue.get(), nullptr) << GetLastErrorMessage();
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t)
    pushers.emplace_back([&q, t] {
      for (int f = t; f < kFrames; f += kThreads) q.Push(f);
    });
  for (std::thread& pusher : pushers) pusher.join();
  IPQ_Flush(q.queue.get());
  const std::vector<int> dropped = q.WithoutEntry(kFrames - 1);
  std::printf("%d of %d windows dropped\n", int(dropped.size()), kFrames);
  if (dropped.empty()) {
    EXPECT_EQ(q.Error(), "");
  } else {
    const std::string count = std::to_string(dropped.size()) +
                              (dropped.size() == 1 ? " window dropped" : " windows dropped");
    EXPECT_NE(q.Error().find(count), std::string::npos) << q.Error();
    // The error names a frame that has no entry.
    const int named = std::atoi(q.Error().c_str() + std::string("frame ").size());
    EXPECT_EQ(q.Error().rfind("frame ", 0), 0u) << q.Error();
    EXPECT_NE(std::find(dropped.begin(), dropped.end(), named), dropped.end()) << q.Error();
  }
}

}  // namespace
}  // namespace pinpoint::testing
