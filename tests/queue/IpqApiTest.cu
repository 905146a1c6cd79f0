// The IPQ_* C interface, on queues assembled here with small tasks.

#include "QueueTestTasks.h"

#include "DeviceTest.h"

#include "core/EstimationResult.h"

#include <pinpoint/pinpoint.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace pinpoint::queue_test {
namespace {

using Result = EstimationResult<Vector<float, 4>>;
constexpr int kWidth = 5, kHeight = 4;

// Stores frame % 3 records per frame (so frames 0, 3, 6 ... get an entry with zero records); record
// i holds the frame number in estimate[0] and i in iterations.
class SpotWriterTask : public IComputeTask {
 public:
  explicit SpotWriterTask(ResultContainer<Result>& results) : results_(results) {}
  bool Execute(IComputeTaskManager*, int) override { return true; }
  bool Finish(IComputeTaskManager* tm, int s) override {
    const int frame = tm->GetStreamFrameNumber(s);
    std::vector<Result> records(size_t(frame % 3));
    for (size_t i = 0; i < records.size(); ++i) {
      std::memset(&records[i], 0, sizeof(Result));
      records[i].estimate[0] = float(frame);
      records[i].iterations = int(i);
    }
    results_.SetResults(frame, records);
    return true;
  }

 private:
  ResultContainer<Result>& results_;
};

class IpqApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PINPOINT_REQUIRE_DEVICE();
    auto* queue = new ImageProcessingQueue<Result>(ImageQueueConfig(kWidth, kHeight, 7, 2, 2));
    queue->AddTask(new SpotWriterTask(*queue->GetResultContainer()));
    handle = queue;
    ClearLastError();
  }
  void TearDown() override { IPQ_Destroy(handle); }

  void PushAndFlush(int numFrames) {
    std::vector<uint16_t> pixels(kWidth * kHeight, 3);
    IPQ_Start(handle);
    for (int f = 0; f < numFrames; ++f) IPQ_PushFrameU16(handle, f, pixels.data());
    IPQ_Flush(handle);
  }

  ImageProcessingQueueBase* handle = nullptr;
};

TEST_F(IpqApiTest, GetConfigReturnsTheFiveValues) {
  ImageQueueConfig config(0, 0, 0, 0, 0);
  IPQ_GetConfig(handle, &config);
  EXPECT_EQ(config.imageWidth, kWidth);
  EXPECT_EQ(config.imageHeight, kHeight);
  EXPECT_EQ(config.maxQueueLength, 7);
  EXPECT_EQ(config.frameWindow, 2);
  EXPECT_EQ(config.numStreams, 2);

  ImageProcessingQueueBase* defaults = new ImageProcessingQueue<Result>(ImageQueueConfig());
  IPQ_GetConfig(defaults, &config);
  EXPECT_EQ(config.imageWidth, 1024);
  EXPECT_EQ(config.imageHeight, 512);
  EXPECT_EQ(config.maxQueueLength, 20);
  EXPECT_EQ(config.frameWindow, 1);
  EXPECT_EQ(config.numStreams, 3);
  IPQ_Destroy(defaults);
}

TEST_F(IpqApiTest, StatusOfAQueueBeforeAndAfterItsFrames) {
  std::vector<float> pixels(kWidth * kHeight, 1.5f);
  std::vector<uint8_t> bytes(kWidth * kHeight, 200);
  IPQ_PushFrameF32(handle, 0, pixels.data());
  IPQ_PushFrameU8(handle, 1, bytes.data());
  int maxQueueLength = 0;
  EXPECT_EQ(IPQ_GetQueueLength(handle, &maxQueueLength), 2);
  EXPECT_EQ(maxQueueLength, 7);
  EXPECT_EQ(IPQ_GetQueueLength(handle, nullptr), 2);
  EXPECT_EQ(IPQ_GetFramesInMemory(handle), 2);
  EXPECT_EQ(IPQ_IsIdle(handle), 0);

  IPQ_Start(handle);
  IPQ_Flush(handle);
  EXPECT_EQ(IPQ_IsIdle(handle), 1);
  EXPECT_EQ(IPQ_GetQueueLength(handle, nullptr), 0);
  EXPECT_EQ(IPQ_GetFramesInMemory(handle), 1) << "window of 2: the newest frame stays";
  int frames[2] = {9, 9}, tasks[2] = {9, 9};
  EXPECT_EQ(IPQ_GetStreamState(handle, frames, tasks), 0);
  EXPECT_THAT(frames, ::testing::ElementsAre(-1, -1));
  EXPECT_EQ(IPQ_GetResultFrameCount(handle), 2);
  EXPECT_STREQ(GetLastErrorMessage(), "");
}

TEST_F(IpqApiTest, ResultsPerFrame) {
  PushAndFlush(6);
  EXPECT_EQ(IPQ_GetResultFrameCount(handle), 6) << "entries with zero records count too";
  EXPECT_EQ(IPQ_GetResultCount(handle, 0), 0);
  EXPECT_EQ(IPQ_GetResultCount(handle, 1), 1);
  EXPECT_EQ(IPQ_GetResultCount(handle, 5), 2);
  EXPECT_EQ(IPQ_GetResultCount(handle, 6), -1) << "never pushed";

  EstimationResult4 records[2];
  IPQ_GetResults(handle, 5, records, 2 * int(sizeof(EstimationResult4)));
  EXPECT_EQ(records[0].estimate[0], 5.0f);
  EXPECT_EQ(records[0].iterations, 0);
  EXPECT_EQ(records[1].iterations, 1);
  IPQ_GetResults(handle, 3, nullptr, 0);
  EXPECT_STREQ(GetLastErrorMessage(), "") << "zero records with zero bytes succeed";
}

TEST_F(IpqApiTest, WrongByteSizesCopyNothingAndReportInvalidBufferSize) {
  PushAndFlush(6);
  const int record = int(sizeof(EstimationResult4));
  ASSERT_EQ(record, 68);
  for (int bytes : {record, 3 * record, 2 * record - 1, 0, -1, -2 * record}) {
    ClearLastError();
    EstimationResult4 records[3];
    std::memset(records, 0xAB, sizeof records);
    IPQ_GetResults(handle, 5, records, bytes);
    EXPECT_STREQ(GetLastErrorMessage(), "invalid buffer size") << bytes << " bytes";
    const auto* raw = reinterpret_cast<const unsigned char*>(records);
    for (size_t i = 0; i < sizeof records; ++i) ASSERT_EQ(raw[i], 0xAB) << bytes << " bytes";
  }
  EXPECT_EQ(IPQ_GetResultCount(handle, 5), 2);
}

TEST_F(IpqApiTest, FramesWithoutAnEntryLeaveTheBufferAlone) {
  PushAndFlush(3);
  EstimationResult4 record;
  std::memset(&record, 0xAB, sizeof record);
  IPQ_GetResults(handle, 40, &record, 68);
  IPQ_GetResults(handle, 40, &record, 5);
  EXPECT_EQ(record.iterations, int(0xABABABAB));
  EXPECT_STREQ(GetLastErrorMessage(), "");
}

TEST_F(IpqApiTest, DeleteResultsRanges) {
  PushAndFlush(8);
  IPQ_DeleteResults(handle, 5, 3);
  EXPECT_EQ(IPQ_GetResultFrameCount(handle), 8) << "an empty range removes nothing";
  IPQ_DeleteResults(handle, 2, 3);
  EXPECT_EQ(IPQ_GetResultFrameCount(handle), 6);
  EXPECT_EQ(IPQ_GetResultCount(handle, 2), -1);
  EXPECT_EQ(IPQ_GetResultCount(handle, 4), 1);
  IPQ_DeleteResults(handle, 0, INT_MAX);
  EXPECT_EQ(IPQ_GetResultFrameCount(handle), 0);
}

TEST_F(IpqApiTest, FrameStepThroughTheCInterface) {
  for (int step : {3, 0}) {
    IPQ_SetFrameStep(handle, step);
    EXPECT_EQ(handle->GetFrameStep(), step < 1 ? 1 : step);
  }
  IPQ_SetFrameStep(handle, 3);
  PushAndFlush(7);
  for (int f = 0; f < 7; ++f)
    EXPECT_EQ(IPQ_GetResultCount(handle, f) >= 0, f % 3 == 0) << "frame " << f;
}

TEST_F(IpqApiTest, RefusedPushesReportThroughTheLastError) {
  std::vector<float> pixels(kWidth * kHeight, 1.0f);
  IPQ_PushFrameF32(handle, 4, pixels.data());
  IPQ_PushFrameF32(handle, 4, pixels.data());
  EXPECT_THAT(GetLastErrorMessage(), ::testing::HasSubstr("frame 4 was pushed before"));
  IPQ_PushFrameF32(handle, 5, nullptr);
  EXPECT_THAT(GetLastErrorMessage(), ::testing::HasSubstr("null"));
  IPQ_PushFrameF32(handle, -2, pixels.data());
  EXPECT_THAT(GetLastErrorMessage(), ::testing::HasSubstr("negative"));
  EXPECT_EQ(IPQ_GetQueueLength(handle, nullptr), 1);
}

TEST_F(IpqApiTest, PushesToAStoppedQueueAreRefusedWithALastError) {
  PushAndFlush(2);
  IPQ_Stop(handle);
  ASSERT_STREQ(GetLastErrorMessage(), "");
  std::vector<uint8_t> pixels(kWidth * kHeight, 1);
  IPQ_PushFrameU8(handle, 2, pixels.data());
  EXPECT_THAT(GetLastErrorMessage(), ::testing::HasSubstr("stopped; frame 2 is not taken"));
  EXPECT_EQ(IPQ_GetQueueLength(handle, nullptr), 0);
  EXPECT_EQ(IPQ_GetFramesInMemory(handle), 1) << "the window's frame only";
  EXPECT_EQ(IPQ_IsIdle(handle), 1);
  EXPECT_EQ(IPQ_GetResultCount(handle, 2), -1);
}

TEST_F(IpqApiTest, TheQueueKeepsTheErrorsOfItsThreads) {
  EXPECT_STREQ(IPQ_GetLastError(handle), "");
  ImageProcessingQueueBase* failing =
      new ImageProcessingQueue<Result>(ImageQueueConfig(kWidth, kHeight, 7, 1, 1));
  CallLog log;
  TaskScript script;
  script.outcome = [](int frame) { return frame == 1 ? Outcome::ExecuteThrows : Outcome::Succeed; };
  failing->AddTask(new ScriptedTask(0, 1, log, script));
  std::vector<float> pixels(kWidth * kHeight, 1.0f);
  IPQ_Start(failing);
  for (int f = 0; f < 3; ++f) IPQ_PushFrameF32(failing, f, pixels.data());
  IPQ_Flush(failing);
  EXPECT_THAT(IPQ_GetLastError(failing), ::testing::HasSubstr("task 0 refuses frame 1"));
  EXPECT_EQ(log.CallsOfFrame(2).size(), 2u) << "later frames are processed";
  EXPECT_STREQ(GetLastErrorMessage(), "") << "a thread's error is not the caller's";
  IPQ_Destroy(failing);
}

TEST_F(IpqApiTest, NullHandlesAreReportedNotFollowed) {
  IPQ_Destroy(nullptr);
  EXPECT_STREQ(GetLastErrorMessage(), "") << "IPQ_Destroy(NULL) does nothing";

  EXPECT_EQ(IPQ_IsIdle(nullptr), 0);
  EXPECT_THAT(GetLastErrorMessage(), ::testing::HasSubstr("null"));
  EXPECT_EQ(IPQ_GetQueueLength(nullptr, nullptr), -1);
  EXPECT_EQ(IPQ_GetFramesInMemory(nullptr), -1);
  EXPECT_EQ(IPQ_GetStreamState(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(IPQ_GetResultFrameCount(nullptr), -1);
  EXPECT_EQ(IPQ_GetResultCount(nullptr, 0), -1);
  EXPECT_STREQ(IPQ_GetLastError(nullptr), "");
  ClearLastError();
  IPQ_Start(nullptr);
  IPQ_Stop(nullptr);
  IPQ_Flush(nullptr);
  IPQ_SetFrameStep(nullptr, 2);
  IPQ_PushFrameU8(nullptr, 0, nullptr);
  IPQ_GetResults(nullptr, 0, nullptr, 0);
  IPQ_DeleteResults(nullptr, 0, 1);
  IPQ_GetConfig(nullptr, nullptr);
  EXPECT_THAT(GetLastErrorMessage(), ::testing::HasSubstr("null"));
  ClearLastError();
  IPQ_GetConfig(handle, nullptr);
  EXPECT_THAT(GetLastErrorMessage(), ::testing::HasSubstr("null"));
}

TEST_F(IpqApiTest, DestroyingARunningQueue) {
  std::vector<uint16_t> pixels(kWidth * kHeight, 9);
  IPQ_Start(handle);
  for (int f = 0; f < 20; ++f) IPQ_PushFrameU16(handle, f, pixels.data());
  IPQ_Destroy(handle);
  handle = nullptr;
  EXPECT_STREQ(GetLastErrorMessage(), "");
}

}  // namespace
}  // namespace pinpoint::queue_test
