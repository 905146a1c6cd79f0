// Construction, Start / Stop / Flush / IsIdle, destruction, and the debug trace.

#include "QueueTestTasks.h"

#include "DeviceTest.h"

#include "core/Debug.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace pinpoint::queue_test {
namespace {

constexpr int kWidth = 6, kHeight = 5;

std::vector<uint16_t> Pixels(int frame) {
  std::vector<uint16_t> pixels(size_t(kWidth * kHeight));
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint16_t(frame * 100 + int(i));
  return pixels;
}

using TestQueue = ImageProcessingQueue<ChecksumRecord>;

std::unique_ptr<TestQueue> SmallQueue(int numStreams = 2) {
  return std::make_unique<TestQueue>(ImageQueueConfig(kWidth, kHeight, 20, 1, numStreams));
}

void Push(TestQueue& queue, int frame) {
  queue.PushFrame(frame, Pixels(frame).data(), FramePixel_U16);
}

TEST(ImageQueueConfig, ConstructorsSetTheDefaultsOrAllFiveValuesInOrder) {
  const ImageQueueConfig defaults;
  EXPECT_EQ(defaults.imageWidth, 1024);
  EXPECT_EQ(defaults.imageHeight, 512);
  EXPECT_EQ(defaults.maxQueueLength, 20);
  EXPECT_EQ(defaults.frameWindow, 1);
  EXPECT_EQ(defaults.numStreams, 3);
  const ImageQueueConfig given(11, 12, 13, 14, 15);
  EXPECT_EQ(given.imageWidth, 11);
  EXPECT_EQ(given.imageHeight, 12);
  EXPECT_EQ(given.maxQueueLength, 13);
  EXPECT_EQ(given.frameWindow, 14);
  EXPECT_EQ(given.numStreams, 15);
}

TEST(QueueLifecycle, ConfigurationsThatCannotWorkAreRefused) {
  PINPOINT_REQUIRE_DEVICE();
  for (const ImageQueueConfig& config :
       {ImageQueueConfig(0, 4, 20, 1, 1), ImageQueueConfig(4, -1, 20, 1, 1),
        ImageQueueConfig(4, 4, 20, 0, 1), ImageQueueConfig(4, 4, 20, 1, 0),
        ImageQueueConfig(100000, 100000, 20, 1, 1)}) {
    EXPECT_THROW(TestQueue{config}, std::invalid_argument)
        << config.imageWidth << " x " << config.imageHeight << ", window " << config.frameWindow
        << ", streams " << config.numStreams;
  }
}

TEST(QueueLifecycle, AFreshQueueIsIdle) {
  PINPOINT_REQUIRE_DEVICE();
  TestQueue queue{ImageQueueConfig()};
  EXPECT_TRUE(queue.IsIdle());
  int maxQueueLength = -1;
  EXPECT_EQ(queue.GetQueueLength(&maxQueueLength), 0);
  EXPECT_EQ(maxQueueLength, 20);
  int frames[3] = {7, 7, 7}, tasks[3] = {7, 7, 7};
  EXPECT_EQ(queue.GetStreamState(frames, tasks), 0);
  EXPECT_THAT(frames, ::testing::Each(-1));
  EXPECT_THAT(tasks, ::testing::Each(-1));
  EXPECT_EQ(queue.GetNumFrames(), 0);
  EXPECT_EQ(queue.ActiveStreams(), 0);
  EXPECT_EQ(queue.GetImageSize().x, 1024);
  EXPECT_EQ(queue.GetImageSize().y, 512);
  EXPECT_EQ(queue.GetLastError(), "");
}

TEST(QueueLifecycle, FramesPushedBeforeStartWaitForIt) {
  PINPOINT_REQUIRE_DEVICE();
  auto queue = SmallQueue();
  queue->AddTask(new ChecksumTask(*queue));
  for (int f = 0; f < 3; ++f) Push(*queue, f);
  EXPECT_EQ(queue->GetQueueLength(nullptr), 3);
  EXPECT_EQ(queue->GetNumFrames(), 3);
  EXPECT_FALSE(queue->IsIdle());
  queue->Flush();  // not running: returns at once instead of waiting forever
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(queue->GetQueueLength(nullptr), 3) << "nothing is uploaded before Start";
  EXPECT_EQ(queue->GetFrame(0), nullptr) << "not uploaded yet";

  queue->Start();
  queue->Flush();
  EXPECT_TRUE(queue->IsIdle());
  EXPECT_EQ(queue->GetQueueLength(nullptr), 0);
  EXPECT_EQ(queue->GetResultContainer()->GetFrameCount(), 3);
}

TEST(QueueLifecycle, AStoppedQueueStaysStopped) {
  PINPOINT_REQUIRE_DEVICE();
  auto queue = SmallQueue();
  queue->AddTask(new ChecksumTask(*queue));
  queue->Start();
  Push(*queue, 0);
  queue->Flush();
  queue->Stop();
  queue->Stop();  // no effect the second time

  // A frame it would never process is refused, not taken and dropped.
  EXPECT_THROW(Push(*queue, 1), std::logic_error);
  queue->Start();  // no effect after Stop
  EXPECT_THROW(Push(*queue, 1), std::logic_error);
  EXPECT_EQ(queue->GetQueueLength(nullptr), 0);
  EXPECT_EQ(queue->GetNumFrames(), 0) << "no record is kept for a refused frame";
  EXPECT_TRUE(queue->IsIdle());
  EXPECT_EQ(queue->GetResultContainer()->GetResultCount(0), 1);
}

TEST(QueueLifecycle, FramesWaitingAtStopStayCountedAndLaterPushesAreRefused) {
  PINPOINT_REQUIRE_DEVICE();
  auto queue = SmallQueue();
  Push(*queue, 0);
  Push(*queue, 1);
  queue->Stop();  // before Start: the queue never runs
  queue->Start();
  EXPECT_THROW(Push(*queue, 2), std::logic_error);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(queue->GetQueueLength(nullptr), 2) << "nothing is uploaded, nothing is lost";
  EXPECT_EQ(queue->GetNumFrames(), 2);
  EXPECT_FALSE(queue->IsIdle());
}

// Counts its own destruction, so the test sees that the queue deletes what it owns.
class CountedTask : public ScriptedTask {
 public:
  CountedTask(int numStreams, CallLog& log, std::atomic<int>& deleted, TaskScript script)
      : ScriptedTask(0, numStreams, log, std::move(script)), deleted_(deleted) {}
  ~CountedTask() override { ++deleted_; }

 private:
  std::atomic<int>& deleted_;
};

class CountedCalibration : public IImageProcessor {
 public:
  explicit CountedCalibration(std::atomic<int>& deleted) : deleted_(deleted) {}
  ~CountedCalibration() override { ++deleted_; }
  void ProcessImage(DeviceImage<float>&, device::Stream) override {}

 private:
  std::atomic<int>& deleted_;
};

TEST(QueueLifecycle, DestroyingARunningQueueStopsItAndDeletesWhatItOwns) {
  PINPOINT_REQUIRE_DEVICE();
  CallLog log;
  std::atomic<int> deleted{0};
  {
    auto queue = SmallQueue(3);
    TaskScript slow;
    slow.deviceMicroseconds = [](int) { return 1000; };
    for (int k = 0; k < 2; ++k) queue->AddTask(new CountedTask(3, log, deleted, slow));
    queue->SetCalibration(new CountedCalibration(deleted));
    queue->Start();
    for (int f = 0; f < 30; ++f) Push(*queue, f);
    ASSERT_TRUE(WaitUntil([&] { return queue->ActiveStreams() > 0; }));
  }
  EXPECT_EQ(deleted.load(), 3);
}

TEST(QueueLifecycle, StopThenDestroy) {
  PINPOINT_REQUIRE_DEVICE();
  auto queue = SmallQueue();
  queue->AddTask(new ChecksumTask(*queue));
  queue->Start();
  for (int f = 0; f < 5; ++f) Push(*queue, f);
  queue->Stop();
  queue.reset();
}

// The print callback is process-wide; this test installs it for its own duration only.
std::mutex traceMutex;
std::vector<std::string> traceLines;
void CaptureTrace(const char* text) {
  std::lock_guard<std::mutex> lock(traceMutex);
  traceLines.emplace_back(text);
}

TEST(QueueLifecycle, DebugModeTracesEveryStepOfAFrame) {
  PINPOINT_REQUIRE_DEVICE();
  auto queue = SmallQueue(1);
  queue->AddTask(new ChecksumTask(*queue));
  queue->SetDebugMode(true);
  {
    std::lock_guard<std::mutex> lock(traceMutex);
    traceLines.clear();
  }
  SetDebugPrintCallback(CaptureTrace);
  queue->Start();
  Push(*queue, 0);
  queue->Flush();
  queue->Stop();
  SetDebugPrintCallback(nullptr);
  std::lock_guard<std::mutex> lock(traceMutex);
  EXPECT_THAT(traceLines, ::testing::ElementsAre("pushed frame 0\n", "Copied frame 0 data.\n",
                                                 "copied frame 0, rdy for processing\n",
                                                 "starting task 0 on frame 0, stream 0\n",
                                                 "completed task 0 of frame 0 on stream 0\n"));
}

}  // namespace
}  // namespace pinpoint::queue_test
