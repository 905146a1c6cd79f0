// Detection tasks assembled into frame-processing queues, as the queue factories do: calibration ->
// spot detector -> ROI extractor, and frame sum -> spot detector -> ROI extractor over a window of
// frames. A collecting task at the end stores every frame's ROIs as its results.

#include "DetectTestSupport.h"
#include "DeviceTest.h"
#include "core/PinnedArray.h"
#include "detect/roi/FrameSumTask.h"
#include "detect/SpotDetector.h"
#include "detect/SpotDetectorTask.h"
#include "detect/roi/SpotImageExtractorTask.h"
#include "detect/camera/sCMOS_CalibrationTransform.h"
#include "queue/ImageProcessingQueue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pinpoint {
namespace {

constexpr int kWidth = 64, kHeight = 48, kRoi = 7, kMaxSpots = 16, kMaxFrames = 2;

struct RoiRecord {
  int32_t x, y;  // ROI corner
  float score;   // the detector's difference value
  float pixels[kMaxFrames * kRoi * kRoi];
};

// Downloads the extractor's ROIs, corners and the detector's values of each frame.
class RoiCollector : public IComputeTask {
 public:
  RoiCollector(ImageProcessingQueue<RoiRecord>& queue, ISpotImageSource& rois, int numFrames)
      : queue_(queue), rois_(rois), numFrames_(numFrames) {
    for (int s = 0; s < queue.GetConfig().numStreams; ++s)
      streams_.push_back(std::make_unique<Downloads>());
  }

  bool Execute(IComputeTaskManager* tm, int s) override {
    Downloads& d = *streams_[size_t(s)];
    const float* stack = rois_.GetSpotImages(d.count, s);
    if (d.count == 0) return true;
    const device::Stream stream = tm->GetStream(s);
    const size_t pixels = size_t(d.count) * size_t(numFrames_ * kRoi * kRoi);
    device::MemcpyAsync(d.pixels.data, stack, pixels * sizeof(float),
                        device::CopyKind::DeviceToHost, stream);
    device::MemcpyAsync(d.corners.data, rois_.GetROIPositions(s), size_t(d.count) * sizeof(int2),
                        device::CopyKind::DeviceToHost, stream);
    device::MemcpyAsync(d.scores.data, rois_.GetSpotListSource()->GetSpotList(s).intensities,
                        size_t(d.count) * sizeof(float), device::CopyKind::DeviceToHost, stream);
    return true;
  }

  bool Finish(IComputeTaskManager* tm, int s) override {
    const Downloads& d = *streams_[size_t(s)];
    std::vector<RoiRecord> records(size_t(d.count));
    for (int i = 0; i < d.count; ++i) {
      RoiRecord& r = records[size_t(i)];
      r.x = d.corners.data[i].x;
      r.y = d.corners.data[i].y;
      r.score = d.scores.data[i];
      const int n = numFrames_ * kRoi * kRoi;
      for (int p = 0; p < n; ++p) r.pixels[p] = d.pixels.data[i * n + p];
    }
    queue_.GetResultContainer()->SetResults(tm->GetStreamFrameNumber(s), std::move(records));
    return true;
  }

 private:
  struct Downloads {
    PinnedArray<float> pixels{kMaxSpots * kMaxFrames * kRoi * kRoi};
    PinnedArray<int2> corners{kMaxSpots};
    PinnedArray<float> scores{kMaxSpots};
    int count = 0;
  };
  ImageProcessingQueue<RoiRecord>& queue_;
  ISpotImageSource& rois_;
  int numFrames_;
  std::vector<std::unique_ptr<Downloads>> streams_;
};

// Raw camera frames: a faint texture on an offset of 100 counts, emitters 2000 counts above it.
std::vector<uint16_t> RawFrame(int frame, const std::vector<std::pair<int, int>>& emitters) {
  std::vector<uint16_t> raw(size_t(kWidth * kHeight));
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) raw[size_t(y * kWidth + x)] = uint16_t(100 + (x + 2 * y + frame) % 5);
  for (auto [x, y] : emitters) raw[size_t(y * kWidth + x)] = uint16_t(2100 + 100 * frame);
  return raw;
}

HostImage<float> ToImage(const std::vector<float>& pixels) {
  HostImage<float> image(kWidth, kHeight);
  image.pixels = pixels;
  return image;
}

// The spots the host detector finds in `image`, for comparison with the queue's.
HostSpotDetector HostDetection(const HostImage<float>& image, const SpotDetectorConfig& config) {
  HostSpotDetector detector(kWidth, kHeight);
  detector.Detect(image, config);
  return detector;
}

std::vector<RoiRecord> ResultsOf(ImageProcessingQueue<RoiRecord>& queue, int frame) {
  ResultContainer<RoiRecord>& results = *queue.GetResultContainer();
  const int n = results.GetResultCount(frame);
  if (n < 0) return {};
  std::vector<RoiRecord> records(static_cast<size_t>(n));
  results.GetResults(frame, records.data(), records.size() * sizeof(RoiRecord));
  return records;
}

constexpr SpotDetectorConfig kDetector{1, 9, 5, kRoi, 200.f, 1e6f};

// Each detection form the build's streams run, in the queue: the same spots and values to the bit
// as the host detector.
class DetectionQueueForms : public testing::TestWithParam<device::DetectionForm> {};

TEST_P(DetectionQueueForms, CalibratedFramesGiveTheRoisOfTheirEmitters) {
  PINPOINT_REQUIRE_DEVICE();
  const ImageQueueConfig config(kWidth, kHeight, 20, 1, 3);
  ImageProcessingQueue<RoiRecord> queue(config);
  auto* calibration = new sCMOS_CalibrationTransform(config);
  queue.SetCalibration(calibration);
  const size_t n = size_t(kWidth * kHeight);
  const std::vector<float> offset(n, 100.f), gain(n, 2.f), variance(n, 8.f);
  calibration->SetCalibration(offset.data(), gain.data(), variance.data());

  SpotDetectorTask::Factory factory(kDetector, GetParam());
  ISpotDetectorTask* detector = factory.CreateTask(config, &queue);
  queue.AddTask(detector);
  auto* extractor = new SpotImageExtractorTask(config.numStreams, &queue, detector, kMaxSpots, kRoi, 1);
  queue.AddTask(extractor);
  queue.AddTask(new RoiCollector(queue, *extractor, 1));
  EXPECT_STREQ(detector->GetName(), "SSA Spot Detector");

  // Emitters move from frame to frame; listed in raster order.
  auto emittersOf = [](int f) {
    return std::vector<std::pair<int, int>>{{10 + f, 8}, {40, 12 + f}, {20 + 2 * f, 30}};
  };
  const int frames = 8;
  queue.Start();
  for (int f = 0; f < frames; ++f)
    queue.PushFrame(f, RawFrame(f, emittersOf(f)).data(), FramePixel_U16);
  queue.Flush();
  EXPECT_EQ(queue.GetLastError(), "");

  for (int f = 0; f < frames; ++f) {
    const std::vector<uint16_t> raw = RawFrame(f, emittersOf(f));
    std::vector<float> calibrated(n);
    for (size_t i = 0; i < n; ++i) calibrated[i] = (float(raw[i]) - 100.f) / 2.f + 8.f / 4.f;
    const HostSpotDetector expected = HostDetection(ToImage(calibrated), kDetector);
    const std::vector<RoiRecord> records = ResultsOf(queue, f);
    ASSERT_EQ(records.size(), 3u) << "frame " << f;
    ASSERT_EQ(expected.Count(), 3);
    for (size_t i = 0; i < 3; ++i) {
      const auto [x, y] = emittersOf(f)[i];
      EXPECT_EQ(records[i].x, x - kRoi / 2) << "frame " << f << " spot " << i;
      EXPECT_EQ(records[i].y, y - kRoi / 2) << "frame " << f << " spot " << i;
      EXPECT_EQ(records[i].score, expected.Intensities()[i]);
      for (int ry = 0; ry < kRoi; ++ry)
        for (int rx = 0; rx < kRoi; ++rx)
          ASSERT_EQ(records[i].pixels[ry * kRoi + rx],
                    calibrated[size_t((records[i].y + ry) * kWidth + records[i].x + rx)]);
    }
  }
}

TEST_P(DetectionQueueForms, FrameSumsFeedTheDetectorAndRoisSpanTheWindow) {
  PINPOINT_REQUIRE_DEVICE();
  const int window = 2;
  const ImageQueueConfig config(kWidth, kHeight, 20, window, 3);
  ImageProcessingQueue<RoiRecord> queue(config);
  auto* sum = new FrameSumTask(config.numStreams, window, true, &queue);
  queue.AddTask(sum);
  SpotDetectorTask::Factory factory(kDetector, GetParam());
  ISpotDetectorTask* detector = factory.CreateTask(config, sum);
  queue.AddTask(detector);
  auto* extractor =
      new SpotImageExtractorTask(config.numStreams, &queue, detector, kMaxSpots, kRoi, window);
  queue.AddTask(extractor);
  queue.AddTask(new RoiCollector(queue, *extractor, window));

  const std::vector<std::pair<int, int>> emitters = {{15, 10}, {50, 20}, {30, 37}};
  const int frames = 6;
  queue.Start();
  for (int f = 0; f < frames; ++f)
    queue.PushFrame(f, RawFrame(f, emitters).data(), FramePixel_U16);
  queue.Flush();
  EXPECT_EQ(queue.GetLastError(), "");

  // Frame 0 has no window yet: the extractor gives up on it.
  EXPECT_EQ(queue.GetResultContainer()->GetResultCount(0), -1);
  const size_t n = size_t(kWidth * kHeight);
  for (int f = 1; f < frames; ++f) {
    std::vector<float> previous(n), current(n), average(n, 0.f);
    const std::vector<uint16_t> a = RawFrame(f - 1, emitters), b = RawFrame(f, emitters);
    for (size_t i = 0; i < n; ++i) {
      previous[i] = float(a[i]);
      current[i] = float(b[i]);
      average[i] = std::fma(0.5f, current[i], std::fma(0.5f, previous[i], 0.f));
    }
    const HostSpotDetector expected = HostDetection(ToImage(average), kDetector);
    const std::vector<RoiRecord> records = ResultsOf(queue, f);
    ASSERT_EQ(records.size(), emitters.size()) << "frame " << f;
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].x, emitters[i].first - kRoi / 2);
      EXPECT_EQ(records[i].y, emitters[i].second - kRoi / 2);
      EXPECT_EQ(records[i].score, expected.Intensities()[i]) << "frame " << f << " spot " << i;
      for (int j = 0; j < window; ++j) {
        const std::vector<float>& source = j == 0 ? previous : current;  // oldest first
        for (int ry = 0; ry < kRoi; ++ry)
          for (int rx = 0; rx < kRoi; ++rx)
            ASSERT_EQ(records[i].pixels[(j * kRoi + ry) * kRoi + rx],
                      source[size_t((records[i].y + ry) * kWidth + records[i].x + rx)])
                << "frame " << f << " spot " << i << " window frame " << j;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, DetectionQueueForms, testing::ValuesIn(detect_test::StreamForms()),
                         [](const testing::TestParamInfo<device::DetectionForm>& info) {
                           return detect_test::FormTestName(info.param);
                         });

// The queue's image of one frame is missing for the detector: that frame is abandoned with a
// queue error, the others are served.
class SourceWithoutFrame : public IImageSource {
 public:
  SourceWithoutFrame(ImageProcessingQueueBase& queue, int missing) : queue_(queue), missing_(missing) {}
  DeviceImage<float>* GetImage(int s) override {
    return queue_.GetStreamFrameNumber(s) == missing_ ? nullptr : queue_.GetImage(s);
  }
  int2 GetImageSize() override { return queue_.GetImageSize(); }

 private:
  ImageProcessingQueueBase& queue_;
  int missing_;
};

TEST(DetectionQueue, DetectionFailureAbandonsOnlyThatFrame) {
  PINPOINT_REQUIRE_DEVICE();
  const ImageQueueConfig config(kWidth, kHeight, 20, 1, 2);
  ImageProcessingQueue<RoiRecord> queue(config);
  SourceWithoutFrame source(queue, 1);
  SpotDetectorTask::Factory factory(kDetector);
  ISpotDetectorTask* detector = factory.CreateTask(config, &source);
  queue.AddTask(detector);
  auto* extractor = new SpotImageExtractorTask(2, &queue, detector, kMaxSpots, kRoi, 1);
  queue.AddTask(extractor);
  queue.AddTask(new RoiCollector(queue, *extractor, 1));
  queue.Start();
  for (int f = 0; f < 3; ++f)
    queue.PushFrame(f, RawFrame(f, {{20, 20}}).data(), FramePixel_U16);
  queue.Flush();
  EXPECT_EQ(ResultsOf(queue, 0).size(), 1u);
  EXPECT_EQ(queue.GetResultContainer()->GetResultCount(1), -1);
  EXPECT_EQ(ResultsOf(queue, 2).size(), 1u);
  EXPECT_NE(queue.GetLastError().find("no image for frame 1 "), std::string::npos)
      << queue.GetLastError();
}

}  // namespace
}  // namespace pinpoint
