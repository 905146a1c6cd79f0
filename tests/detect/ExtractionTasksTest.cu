// The ROI extractor and the frame sum, driven directly with a stand-in queue: frames held by
// number, one stream per test (the default stream, so device work is done when Execute returns).

#include "DetectTestSupport.h"
#include "DeviceTest.h"
#include "detect/roi/FrameSumTask.h"
#include "detect/roi/RoiExtraction.h"
#include "detect/roi/SpotImageExtractorTask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

namespace pinpoint {
namespace {

using detect_test::Download;
using detect_test::RandomImage;
using detect_test::Upload;

// Frames by number and the frame of stream 0, as the queue would offer them.
class StandInQueue : public IFrameSource, public IComputeTaskManager {
 public:
  StandInQueue(int width, int height) : width_(width), height_(height) {}

  void Hold(int frameNumber, const HostImage<float>& frame) {
    frames_[frameNumber] = std::make_unique<DeviceImage<float>>(Upload(frame));
  }
  void Release(int frameNumber) { frames_.erase(frameNumber); }
  void SetCurrent(int frameNumber) { current_ = frameNumber; }

  DeviceImage<float>* GetFrame(int frameNumber) override {
    auto it = frames_.find(frameNumber);
    return it == frames_.end() ? nullptr : it->second.get();
  }
  int2 GetImageSize() override { return {width_, height_}; }
  int GetStreamFrameNumber(int) override { return current_; }
  device::Stream GetStream(int) override { return device::kDefaultStream; }

 private:
  int width_, height_, current_ = -1;
  std::map<int, std::unique_ptr<DeviceImage<float>>> frames_;
};

class StandInSpots : public ISpotLocationListSource {
 public:
  explicit StandInSpots(const std::vector<int>& indices)
      : indices_(indices.size(), indices.data()), intensities_(indices.size()) {}
  SpotLocationList GetSpotList(int) override {
    return {intensities_.ptr(), indices_.ptr(), int(indices_.size())};
  }

 private:
  DeviceVector<int> indices_;
  DeviceVector<float> intensities_;
};

// Pixel value y * 1000 + x + frame * 1e5: every pixel of every frame is distinct.
HostImage<float> NumberedFrame(int width, int height, int frame) {
  HostImage<float> image(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image(x, y) = float(y * 1000 + x + frame * 100000);
  return image;
}

TEST(SpotImageExtractor, RoiNearTheCornerRepeatsTheEdgePixels) {
  PINPOINT_REQUIRE_DEVICE();
  const int width = 20, height = 16, r = 7;
  StandInQueue queue(width, height);
  queue.Hold(0, NumberedFrame(width, height, 0));
  queue.SetCurrent(0);
  StandInSpots spots({1 * width + 1});
  SpotImageExtractorTask task(1, &queue, &spots, 10, r, 1);
  ASSERT_TRUE(task.Execute(&queue, 0));

  int count = 0;
  float* rois = task.GetSpotImages(count, 0);
  ASSERT_EQ(count, 1);
  int2 position;
  std::vector<float> roi(r * r);
  device::Memcpy(&position, task.GetROIPositions(0), sizeof position, device::CopyKind::DeviceToHost);
  device::Memcpy(roi.data(), rois, roi.size() * sizeof(float), device::CopyKind::DeviceToHost);
  EXPECT_EQ(position.x, -2);
  EXPECT_EQ(position.y, -2);
  auto pixel = [](int x, int y) { return float(y * 1000 + x); };
  for (int y = 0; y < r; ++y)
    for (int x = 0; x < r; ++x)
      EXPECT_EQ(roi[size_t(y * r + x)], pixel(std::max(x - 2, 0), std::max(y - 2, 0)))
          << "ROI pixel " << x << ", " << y;
  EXPECT_EQ(roi[0], pixel(0, 0));
  EXPECT_EQ(roi[2 * r + 2], pixel(0, 0));
  EXPECT_EQ(roi[6 * r + 3], pixel(1, 4));
}

// Corners along one axis of 20 pixels: centred; near the far edge moved into the frame, but never
// so far that the spot leaves pixels 3 ... roisize - 2 of its ROI; near the near edge the fit's
// lower position bound allows no move, and the corner stays centred, outside the frame.
TEST(SpotImageExtractor, RoiCornersMoveIntoTheFrameAsFarAsTheFitHoldsTheSpot) {
  const struct {
    int spot, roisize, corner;
  } cases[] = {
      {10, 7, 7},  {3, 7, 0},   {1, 7, -2},  {2, 7, -1},  {16, 7, 13}, {17, 7, 13},
      {18, 7, 13}, {19, 7, 14}, {2, 9, -1},  {1, 9, -2},  {18, 9, 11}, {19, 9, 12},
      {10, 5, 8},  {19, 5, 16}, {0, 3, -1},  {19, 3, 18},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RoiCorner::Place(c.spot, 20, c.roisize), c.corner)
        << "spot " << c.spot << ", roisize " << c.roisize;
}

TEST(SpotImageExtractor, WindowOfFramesOldestFirstAndNoneBeforeTheMovie) {
  PINPOINT_REQUIRE_DEVICE();
  const int width = 24, height = 24, r = 5, numFrames = 3;
  StandInQueue queue(width, height);
  const std::vector<int> spotPixels = {6 * width + 8, 12 * width + 15};
  StandInSpots spots(spotPixels);
  SpotImageExtractorTask task(1, &queue, &spots, 10, r, numFrames);
  for (int f = 0; f < 3; ++f) queue.Hold(f, NumberedFrame(width, height, f));

  for (int f : {0, 1}) {
    queue.SetCurrent(f);
    EXPECT_FALSE(task.Execute(&queue, 0)) << "frame " << f;
    int count = -1;
    task.GetSpotImages(count, 0);
    EXPECT_EQ(count, 0);
  }
  queue.SetCurrent(2);
  ASSERT_TRUE(task.Execute(&queue, 0));
  int count = 0;
  float* rois = task.GetSpotImages(count, 0);
  ASSERT_EQ(count, 2);
  std::vector<float> stack(size_t(count * numFrames * r * r));
  device::Memcpy(stack.data(), rois, stack.size() * sizeof(float), device::CopyKind::DeviceToHost);
  for (int s = 0; s < count; ++s)
    for (int j = 0; j < numFrames; ++j)
      for (int y = 0; y < r; ++y)
        for (int x = 0; x < r; ++x) {
          const int px = spotPixels[size_t(s)] % width - 2 + x;
          const int py = spotPixels[size_t(s)] / width - 2 + y;
          ASSERT_EQ(stack[size_t(((s * numFrames + j) * r + y) * r + x)],
                    float(py * 1000 + px + j * 100000))
              << "spot " << s << ", window frame " << j;
        }

  // A window frame that the queue no longer holds: no ROIs for the frame.
  queue.Hold(3, NumberedFrame(width, height, 3));
  queue.Release(1);
  queue.SetCurrent(3);
  EXPECT_FALSE(task.Execute(&queue, 0));
  task.GetSpotImages(count, 0);
  EXPECT_EQ(count, 0);
}

TEST(SpotImageExtractor, SpotsBeyondTheCapAreDropped) {
  PINPOINT_REQUIRE_DEVICE();
  const int width = 100, height = 40;
  StandInQueue queue(width, height);
  queue.Hold(0, NumberedFrame(width, height, 0));
  queue.SetCurrent(0);
  std::vector<int> indices;
  for (int i = 0; i < 1000; ++i) indices.push_back((5 + i / 90) * width + 5 + i % 90);
  StandInSpots spots(indices);
  SpotImageExtractorTask task(1, &queue, &spots, 500, 3, 1);
  ASSERT_TRUE(task.Execute(&queue, 0));
  int count = 0;
  task.GetSpotImages(count, 0);
  ASSERT_EQ(count, 500);
  std::vector<int2> positions(500);
  device::Memcpy(positions.data(), task.GetROIPositions(0), positions.size() * sizeof(int2),
                 device::CopyKind::DeviceToHost);
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(positions[size_t(i)].x, indices[size_t(i)] % width - 1) << i;
    ASSERT_EQ(positions[size_t(i)].y, indices[size_t(i)] / width - 1) << i;
  }
}

TEST(SpotImageExtractor, FrameWithoutSpotsSucceedsEmpty) {
  PINPOINT_REQUIRE_DEVICE();
  StandInQueue queue(16, 16);
  queue.SetCurrent(0);  // nothing is held: a frame without spots needs no pixels
  StandInSpots spots({});
  SpotImageExtractorTask task(1, &queue, &spots, 10, 5, 2);
  EXPECT_TRUE(task.Execute(&queue, 0));
  int count = -1;
  task.GetSpotImages(count, 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(task.GetSpotListSource(), &spots);
  EXPECT_EQ(task.GetMaxSpotsPerFrame(), 10);
  EXPECT_STREQ(task.GetName(), "Spot Image Extractor");
}

TEST(SpotImageExtractor, RefusesInvalidConstruction) {
  StandInQueue queue(16, 16);
  StandInSpots spots({});
  EXPECT_THROW(SpotImageExtractorTask(0, &queue, &spots, 10, 5, 1), std::invalid_argument);
  EXPECT_THROW(SpotImageExtractorTask(1, nullptr, &spots, 10, 5, 1), std::invalid_argument);
  EXPECT_THROW(SpotImageExtractorTask(1, &queue, nullptr, 10, 5, 1), std::invalid_argument);
  EXPECT_THROW(SpotImageExtractorTask(1, &queue, &spots, -1, 5, 1), std::invalid_argument);
  EXPECT_THROW(SpotImageExtractorTask(1, &queue, &spots, 10, 0, 1), std::invalid_argument);
  EXPECT_THROW(SpotImageExtractorTask(1, &queue, &spots, 10, 5, 0), std::invalid_argument);
}

struct SumCase {
  int numFrames;
  bool average;
  int current;
  std::vector<int> held;      // frames the queue holds
  std::vector<int> expected;  // frames that go into the sum, oldest first
};

class FrameSum : public testing::TestWithParam<SumCase> {};

TEST_P(FrameSum, SumsTheHeldFramesOfTheWindow) {
  PINPOINT_REQUIRE_DEVICE();
  const SumCase& c = GetParam();
  const int width = 19, height = 11;
  StandInQueue queue(width, height);
  std::map<int, HostImage<float>> frames;
  for (int f : c.held) {
    frames[f] = RandomImage(width, height, 100u + unsigned(f));
    queue.Hold(f, frames[f]);
  }
  queue.SetCurrent(c.current);
  FrameSumTask task(1, c.numFrames, c.average, &queue);
  ASSERT_TRUE(task.Execute(&queue, 0));
  EXPECT_EQ(task.GetSummedFrameCount(0), int(c.expected.size()));

  const float scale = c.average ? 1.f / float(c.expected.size()) : 1.f;
  HostImage<float> expected(width, height);
  for (int f : c.expected)
    for (size_t i = 0; i < expected.pixels.size(); ++i)
      expected.pixels[i] = std::fma(scale, frames[f].pixels[i], expected.pixels[i]);
  EXPECT_EQ(Download(*task.GetImage(0)).pixels, expected.pixels);
  EXPECT_EQ(task.GetImageSize().x, width);
  EXPECT_EQ(task.GetImageSize().y, height);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, FrameSum,
    testing::Values(SumCase{4, true, 1, {0, 1}, {0, 1}},            // movie start: average of 2
                    SumCase{4, true, 5, {2, 3, 4, 5}, {2, 3, 4, 5}},
                    SumCase{3, false, 5, {3, 4, 5}, {3, 4, 5}},     // plain sum
                    SumCase{3, true, 5, {4, 5, 6}, {4, 5}},         // 3 released, 6 not in window
                    SumCase{1, false, 0, {0}, {0}}));

// A second frame on the same stream starts from a cleared sum.
TEST(FrameSumTask, EachFrameStartsFromZero) {
  PINPOINT_REQUIRE_DEVICE();
  StandInQueue queue(8, 8);
  const HostImage<float> a = RandomImage(8, 8, 1), b = RandomImage(8, 8, 2);
  queue.Hold(0, a);
  queue.Hold(1, b);
  FrameSumTask task(1, 1, false, &queue);
  queue.SetCurrent(0);
  ASSERT_TRUE(task.Execute(&queue, 0));
  queue.SetCurrent(1);
  ASSERT_TRUE(task.Execute(&queue, 0));
  EXPECT_EQ(Download(*task.GetImage(0)).pixels, b.pixels);
  EXPECT_STREQ(task.GetName(), "Unnamed task");
}

}  // namespace
}  // namespace pinpoint
