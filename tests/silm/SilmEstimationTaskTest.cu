// The structured-illumination task on its own, fed preset ROI stacks: its records are the batch
// fits of the same frames from the Gaussian fit of their sum, under the patterns the frame number
// selects; the host and device forms give the same records; spots with a frame dimmer than
// minFrameIntensity and fits without a step are left out, the others keep their order.

#include "PresetSpotSource.h"
#include "core/device/LaunchFaults.h"
#include "SilmTestSupport.h"

#include "estimation/EstimateSpot.h"
#include "psf/Gauss2DModel.h"
#include "queue/ImageProcessingQueue.h"
#include "silm/SilmBatch.h"
#include "silm/queue/SilmEstimationTask.h"

#include <gtest/gtest.h>

#include "DeviceTest.h"

#include <cmath>
#include <map>
#include <random>
#include <vector>

namespace pinpoint::testing {
namespace {

using Result = SILM_EstimationTask::Result;
using Form = SILM_EstimationTask::Form;

constexpr int kRoisize = 9;
constexpr float kSigma = 1.3f;

struct Spot {
  Vector<double, 4> theta;  // x, y in the ROI, I, bg per cycle
  int2 corner;
};

// The spot's frames for a window closing at frame `frame`: window frame f under pattern
// (frame mod P + f) mod P. `dim` scales the spot's intensity in one window frame (-1: none).
std::vector<float> WindowFrames(const Spot& spot, const std::vector<SILM_Modulation>& patterns,
                                int frame, int window, std::mt19937& rng, int dimFrame = -1,
                                double dim = 1) {
  const int P = int(patterns.size());
  std::vector<float> pixels;
  for (int f = 0; f < window; ++f) {
    Vector<double, 4> theta = spot.theta;
    if (f == dimFrame) theta[2] *= dim;
    const std::vector<double> mu =
        ReferenceFrames(theta, patterns, {(frame % P + f) % P}, spot.corner.x, spot.corner.y,
                        kRoisize, kSigma);
    for (double m : mu) pixels.push_back(float(std::poisson_distribution<int>(m)(rng)));
  }
  return pixels;
}

PresetFrame FrameOf(const std::vector<Spot>& spots, const std::vector<SILM_Modulation>& patterns,
                    int frame, int window, std::mt19937& rng) {
  PresetFrame preset;
  for (size_t i = 0; i < spots.size(); ++i) {
    const std::vector<float> px = WindowFrames(spots[i], patterns, frame, window, rng);
    preset.rois.insert(preset.rois.end(), px.begin(), px.end());
    preset.corners.push_back(spots[i].corner);
    preset.scores.push_back(100.0f + float(i));
  }
  return preset;
}

// A preset source that makes the next launch of the thread asking for one frame's ROIs fail: the
// task's own launch, which follows at once on the same thread.
class LaunchFailingSource : public PresetSpotSource {
 public:
  LaunchFailingSource(int numStreams, int roisize, int maxSpots, std::map<int, PresetFrame> frames,
                      int framesPerRoi, int failingFrame)
      : PresetSpotSource(numStreams, roisize, maxSpots, std::move(frames), framesPerRoi),
        failingFrame_(failingFrame), frameOfStream_(size_t(numStreams), -1) {}

  bool Execute(IComputeTaskManager* tm, int s) override {
    frameOfStream_[size_t(s)] = tm->GetStreamFrameNumber(s);
    return PresetSpotSource::Execute(tm, s);
  }
  float* GetSpotImages(int& count, int s) override {
    if (frameOfStream_[size_t(s)] == failingFrame_) device::testing::FailNextLaunches(1);
    return PresetSpotSource::GetSpotImages(count, s);
  }

 private:
  int failingFrame_;
  std::vector<int> frameOfStream_;
};

// Runs frames 0 ... lastFrame through a queue ending in the task and returns its container. With
// a failingFrame, the task's launch for that frame fails.
struct TaskRun {
  ImageProcessingQueue<Result> queue{ImageQueueConfig(16, 16, 20, 1, 2)};
  ResultContainer<Result>* results = nullptr;

  TaskRun(const SILM_ASW_Params& params, int window, float minFrameIntensity,
          const std::vector<SILM_Modulation>& patterns, std::map<int, PresetFrame> frames,
          int lastFrame, Form form, int failingFrame = -1)
      : queue(ImageQueueConfig(16, 16, 20, window, 2)) {
    auto* source =
        new LaunchFailingSource(2, params.roisize, 8, std::move(frames), window, failingFrame);
    queue.AddTask(source);
    queue.AddTask(new SILM_EstimationTask(queue.GetConfig(), source, params, minFrameIntensity,
                                          queue.GetResultContainer(), patterns, form));
    const std::vector<float> pixels(16 * 16);
    queue.Start();
    for (int f = 0; f <= lastFrame; ++f)
      queue.PushFrame(f, pixels.data(), FramePixel_F32);
    queue.Flush();
    results = queue.GetResultContainer();
  }

  std::vector<Result> Records(int frame) const {
    const int n = results->GetResultCount(frame);
    std::vector<Result> records(size_t(n < 0 ? 0 : n));
    if (n > 0) results->GetResults(frame, records.data(), records.size() * sizeof(Result));
    return records;
  }
};

// The record the task must give: a Gaussian fit G of the summed frames in 15 steps, then the
// batch fit with the frame's start pattern and the ROI corner from G, its intensity divided by
// the window's excitation sum at G's position.
Result ReferenceRecord(const float* frames, const SILM_ASW_Params& params, int window,
                       int startPattern, const std::vector<SILM_Modulation>& patterns, int2 corner,
                       float score) {
  const size_t R = size_t(params.roisize) * params.roisize;
  std::vector<float> summed(R, 0.0f);
  for (int f = 0; f < window; ++f)
    for (size_t p = 0; p < R; ++p) summed[p] += frames[f * R + p];
  const Vector<float, 4> G =
      EstimateSpot<kEstimateOnly>(Gauss2D_Model_XYIBg<float>{params.sigma, params.roisize},
                                  summed.data(), nullptr, FitSettings<float>{15, 0.1f})
          .estimate;
  Vector<float, 4> start = G;
  start[2] = float(G[2] / ExcitationSum(patterns,
                                        CyclicPatterns(startPattern, params.numPatterns, window),
                                        corner.x + G[0], corner.y + G[1]));
  Result r{};
  SilmComputeMLE(frames, patterns.data(), &r, 1, window, &startPattern, &params, &start, &corner,
                 false, nullptr, 0);
  r.roiPosition = corner;
  r.score = score;
  return r;
}

void ExpectSameRecord(const Result& a, const Result& b, const char* what) {
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(a.estimate[k], b.estimate[k], 1e-4f * (1 + std::fabs(b.estimate[k]))) << what << k;
    EXPECT_NEAR(a.initialValue[k], b.initialValue[k], 1e-4f * (1 + std::fabs(b.initialValue[k])))
        << what << k;
    EXPECT_NEAR(a.crlb[k], b.crlb[k], 1e-4f * b.crlb[k]) << what << k;
  }
  EXPECT_EQ(a.iterations, b.iterations) << what;
  EXPECT_EQ(a.roiPosition.x, b.roiPosition.x) << what;
  EXPECT_EQ(a.roiPosition.y, b.roiPosition.y) << what;
  EXPECT_EQ(a.score, b.score) << what;
}

const std::vector<Spot> kSpots = {{{{4.2, 3.8, 3000, 40}}, {3, 60}},
                                  {{{3.6, 4.5, 2000, 20}}, {40, 7}},
                                  {{{4.9, 4.1, 4000, 60}}, {101, 33}}};

// The window closing at frame n starts at pattern n mod P: window 4, 4 patterns, frame 10 uses
// patterns 2, 3, 0, 1; other windows and cycle lengths likewise.
TEST(SilmEstimationTask, RecordsAreTheFitsUnderThePatternsOfTheFrameNumber) {
  PINPOINT_REQUIRE_DEVICE();  // runs queues or device records; the cuda build without a GPU skips
  struct Case {
    int window, numPatterns, frame;
  };
  for (const Case c : {Case{4, 4, 10}, Case{3, 4, 7}, Case{2, 3, 5}, Case{6, 6, 6}}) {
    SCOPED_TRACE(::testing::Message() << "window " << c.window << ", " << c.numPatterns
                                      << " patterns, frame " << c.frame);
    const std::vector<SILM_Modulation> patterns =
        PhaseStepPatterns(c.numPatterns / 2 > 0 ? c.numPatterns / 2 : 1, 1.4f, 0.9f);
    std::vector<SILM_Modulation> cycle(patterns.begin(), patterns.end());
    cycle.resize(size_t(c.numPatterns), patterns.back());
    for (int i = 0; i < c.numPatterns; ++i) cycle[size_t(i)].phase = 0.7f * float(i);
    const SILM_ASW_Params params = SilmParams(kRoisize, c.numPatterns, kSigma, 30);
    std::mt19937 rng(11);
    std::map<int, PresetFrame> frames{{c.frame, FrameOf(kSpots, cycle, c.frame, c.window, rng)}};
    TaskRun run(params, c.window, 0.0f, cycle, frames, c.frame, Form::Device);

    const std::vector<Result> records = run.Records(c.frame);
    ASSERT_EQ(records.size(), kSpots.size());
    const size_t stack = size_t(c.window) * kRoisize * kRoisize;
    for (size_t i = 0; i < records.size(); ++i) {
      const PresetFrame& preset = frames[c.frame];
      const Result expected =
          ReferenceRecord(preset.rois.data() + i * stack, params, c.window,
                          c.frame % c.numPatterns, cycle, preset.corners[i], preset.scores[i]);
      ExpectSameRecord(records[i], expected, "spot ");
      EXPECT_GT(records[i].iterations, 0);
    }
  }
}

// Both forms, frame by frame and record by record, over frames with several spots, one spot and
// none, with spots rejected by minFrameIntensity among them.
TEST(SilmEstimationTask, HostAndDeviceFormsGiveTheSameRecords) {
  PINPOINT_REQUIRE_DEVICE();  // runs queues or device records; the cuda build without a GPU skips
  const std::vector<SILM_Modulation> patterns = PhaseStepPatterns(2, 1.3f, 0.95f);
  const SILM_ASW_Params params = SilmParams(kRoisize, 4, kSigma, 40);
  std::mt19937 rng(3);
  std::map<int, PresetFrame> frames;
  for (int f = 3; f < 12; ++f) {
    std::vector<Spot> spots(kSpots.begin(), kSpots.begin() + f % 4);
    frames[f] = FrameOf(spots, patterns, f, 4, rng);
  }
  TaskRun device(params, 4, 150.0f, patterns, frames, 11, Form::Device);
  TaskRun host(params, 4, 150.0f, patterns, frames, 11, Form::Host);
  int compared = 0, spots = 0;
  for (int f = 3; f < 12; ++f) {
    spots += int(frames[f].corners.size());
    const std::vector<Result> a = device.Records(f), b = host.Records(f);
    ASSERT_EQ(device.results->GetResultCount(f), host.results->GetResultCount(f)) << "frame " << f;
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i, ++compared) {
      SCOPED_TRACE(::testing::Message() << "frame " << f << " record " << i);
      for (int k = 0; k < 4; ++k) {
        EXPECT_FLOAT_EQ(a[i].estimate[k], b[i].estimate[k]);
        EXPECT_FLOAT_EQ(a[i].initialValue[k], b[i].initialValue[k]);
        EXPECT_FLOAT_EQ(a[i].crlb[k], b[i].crlb[k]);
      }
      EXPECT_EQ(a[i].iterations, b[i].iterations);
      EXPECT_EQ(a[i].roiPosition.x, b[i].roiPosition.x);
      EXPECT_EQ(a[i].score, b[i].score);
    }
  }
  EXPECT_GE(compared, 5);
  EXPECT_LT(compared, spots) << "no spot was rejected: the limit is not exercised";
}

// A spot whose second frame shows almost nothing is dropped; the others stay, in order. A spot
// that is only dim in that frame (a dark phase, 12 times below its window mean) is kept.
TEST(SilmEstimationTask, ASpotDarkInOneFrameIsLeftOutAndTheOthersKeepTheirOrder) {
  PINPOINT_REQUIRE_DEVICE();  // runs queues or device records; the cuda build without a GPU skips
  const std::vector<SILM_Modulation> flat(4, SILM_Modulation{0, 0, 0, 0, 0.25f});
  const SILM_ASW_Params params = SilmParams(kRoisize, 4, kSigma, 40);
  for (const Form form : {Form::Device, Form::Host}) {
    std::mt19937 rng(8);
    // Window mean 2000 photons (500 a frame); 100 photons per frame set the limit.
    const Spot spot{{{4.1, 3.9, 2000, 4}}, {0, 0}};
    PresetFrame preset;
    const double dims[] = {1.0, 0.002, 1.0 / 12, 1.0};
    for (int i = 0; i < 4; ++i) {
      const std::vector<float> px = WindowFrames(spot, flat, 5, 4, rng, 1, dims[i]);
      preset.rois.insert(preset.rois.end(), px.begin(), px.end());
      preset.corners.push_back({10 * i, 2});
      preset.scores.push_back(float(i));
    }
    TaskRun run(params, 4, 20.0f, flat, {{5, preset}}, 5, form);
    const std::vector<Result> records = run.Records(5);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].score, 0.0f);
    EXPECT_EQ(records[1].score, 2.0f) << "the dim-but-on spot is kept";
    EXPECT_EQ(records[2].score, 3.0f);
    EXPECT_EQ(records[1].roiPosition.x, 20);
  }
}

// No SILM step, no record: maxIterations 0 gives every frame an empty entry.
TEST(SilmEstimationTask, NoIterationsGiveEmptyEntries) {
  PINPOINT_REQUIRE_DEVICE();  // runs queues or device records; the cuda build without a GPU skips
  const std::vector<SILM_Modulation> patterns = PhaseStepPatterns(2, 1.3f, 0.9f);
  const SILM_ASW_Params params = SilmParams(kRoisize, 4, kSigma, 0);
  std::mt19937 rng(5);
  std::map<int, PresetFrame> frames{{2, FrameOf(kSpots, patterns, 2, 2, rng)},
                                    {3, FrameOf(kSpots, patterns, 3, 2, rng)}};
  for (const Form form : {Form::Device, Form::Host}) {
    TaskRun run(params, 2, 0.0f, patterns, frames, 3, form);
    for (int f = 0; f <= 3; ++f) EXPECT_EQ(run.results->GetResultCount(f), 0) << "frame " << f;
  }
}

// A frame whose launch fails is abandoned with the queue's error; without the check it would store
// the records its stream held from an earlier frame. The frames around it are unaffected.
TEST(SilmEstimationTask, AFailedLaunchAbandonsItsFrameWithAQueueError) {
  PINPOINT_REQUIRE_DEVICE();  // runs queues or device records; the cuda build without a GPU skips
  const std::vector<SILM_Modulation> patterns = PhaseStepPatterns(2, 1.3f, 0.9f);
  const SILM_ASW_Params params = SilmParams(kRoisize, 4, kSigma, 30);
  std::mt19937 rng(21);
  std::map<int, PresetFrame> frames;
  for (int f = 3; f < 10; ++f) {
    std::vector<Spot> spots(kSpots.begin(), kSpots.begin() + 1 + f % 3);
    frames[f] = FrameOf(spots, patterns, f, 4, rng);
  }
  const int failing = 7;
  TaskRun clean(params, 4, 0.0f, patterns, frames, 9, Form::Device);
  TaskRun failed(params, 4, 0.0f, patterns, frames, 9, Form::Device, failing);
  EXPECT_EQ(clean.queue.GetLastError(), "");
  EXPECT_NE(failed.queue.GetLastError().find("invalid configuration argument"), std::string::npos)
      << failed.queue.GetLastError();
  EXPECT_LT(failed.results->GetResultCount(failing), 0) << "the failed frame has no entry";
  for (int f = 3; f < 10; ++f) {
    if (f == failing) continue;
    SCOPED_TRACE(::testing::Message() << "frame " << f);
    const std::vector<Result> a = failed.Records(f), b = clean.Records(f);
    ASSERT_EQ(a.size(), frames[f].corners.size());
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) ExpectSameRecord(a[i], b[i], "spot ");
  }
}

TEST(SilmEstimationTask, ChecksItsArguments) {
  PINPOINT_REQUIRE_DEVICE();  // runs queues or device records; the cuda build without a GPU skips
  const std::vector<SILM_Modulation> patterns = PhaseStepPatterns(2, 1.3f, 0.9f);
  const SILM_ASW_Params params = SilmParams(kRoisize, 4, kSigma, 10);
  ResultContainer<Result> results;
  PresetSpotSource source(1, kRoisize, 4, {});
  const ImageQueueConfig config(16, 16, 20, 4, 1);
  EXPECT_THROW(SILM_EstimationTask(config, nullptr, params, 0, &results, patterns),
               std::invalid_argument);
  EXPECT_THROW(SILM_EstimationTask(config, &source, params, 0, nullptr, patterns),
               std::invalid_argument);
  EXPECT_THROW(SILM_EstimationTask(config, &source, params, 0, &results, {patterns[0]}),
               std::invalid_argument);
  SILM_ASW_Params otherRoi = params;
  otherRoi.roisize = 7;
  EXPECT_THROW(SILM_EstimationTask(config, &source, otherRoi, 0, &results, patterns),
               std::invalid_argument);
  EXPECT_STREQ(SILM_EstimationTask(config, &source, params, 0, &results, patterns).GetName(),
               "2D SILM Estimator");
}

}  // namespace
}  // namespace pinpoint::testing
