// How the scheduler drives the task chain: per stream and frame Execute(0), device completion,
// Finish(0), Execute(1), ...; abandonment by false or by an exception; task timing; stream hand-out
// and the overlap of uploads with processing.

#include "QueueTestTasks.h"

#include "DeviceTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <memory>
#include <vector>

namespace pinpoint::queue_test {
namespace {

constexpr int kWidth = 8, kHeight = 4;

std::vector<float> Pixels(int frame) {
  std::vector<float> pixels(size_t(kWidth * kHeight));
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = float((frame * 7 + int(i)) % 251);
  return pixels;
}

class TaskChainTest : public ::testing::Test {
 protected:
  void SetUp() override { PINPOINT_REQUIRE_DEVICE(); }
  void TearDown() override { gate = true; }  // a failed test must not leave device work held

  void MakeQueue(int numStreams, int frameWindow = 1) {
    queue = std::make_unique<ImageProcessingQueue<ChecksumRecord>>(
        ImageQueueConfig(kWidth, kHeight, 20, frameWindow, numStreams));
  }
  ScriptedTask* AddScripted(int id, TaskScript script = {}) {
    auto* task = new ScriptedTask(id, queue->GetConfig().numStreams, log, std::move(script));
    queue->AddTask(task);
    return task;
  }
  void Push(int frame) {
    queue->PushFrame(frame, Pixels(frame).data(), FramePixel_F32);
  }

  CallLog log;
  Gate gate{false};
  std::unique_ptr<ImageProcessingQueue<ChecksumRecord>> queue;
};

std::vector<std::pair<int, bool>> Sequence(const std::vector<TaskCall>& calls) {
  std::vector<std::pair<int, bool>> sequence;
  for (const TaskCall& call : calls) sequence.emplace_back(call.task, call.finish);
  return sequence;
}

using Step = std::pair<int, bool>;
constexpr bool kExecute = false, kFinish = true;

TEST_F(TaskChainTest, EachFrameRunsTheChainInOrderOnOneStreamAfterDeviceCompletion) {
  MakeQueue(3);
  for (int id = 0; id < 3; ++id) {
    TaskScript script;
    script.deviceMicroseconds = [id](int frame) { return ((frame * 37 + id * 11) % 5) * 300; };
    AddScripted(id, script);
  }
  const int numFrames = 24;
  queue->Start();
  for (int f = 0; f < numFrames; ++f) Push(f);
  queue->Flush();

  const std::vector<Step> chain = {{0, kExecute}, {0, kFinish},  {1, kExecute},
                                   {1, kFinish},  {2, kExecute}, {2, kFinish}};
  for (int f = 0; f < numFrames; ++f) {
    const std::vector<TaskCall> calls = log.CallsOfFrame(f);
    EXPECT_THAT(Sequence(calls), ::testing::ElementsAreArray(chain)) << "frame " << f;
    for (const TaskCall& call : calls) {
      EXPECT_EQ(call.stream, calls.front().stream) << "frame " << f << " changed streams";
      if (call.finish)
        EXPECT_TRUE(call.deviceDone) << "Finish before the device was done, frame " << f;
    }
  }
  // A stream works on one frame at a time: on each stream, a frame's calls are not interleaved
  // with another frame's.
  for (int s = 0; s < 3; ++s) {
    int current = -1, nextStep = 0;
    for (const TaskCall& call : log.Calls()) {
      if (call.stream != s) continue;
      if (nextStep == 0) current = call.frame;
      EXPECT_EQ(call.frame, current) << "stream " << s;
      nextStep = (nextStep + 1) % int(chain.size());
    }
    EXPECT_EQ(nextStep, 0) << "stream " << s << " stopped inside a chain";
  }
  for (int k = 0; k < 3; ++k) EXPECT_GT(queue->GetAverageTaskRunTime(k), 0.0f) << "task " << k;
  EXPECT_TRUE(queue->IsIdle());
  EXPECT_EQ(queue->GetLastError(), "");
}

struct AbandonCase {
  const char* name;
  Outcome outcome;  // of task 1 on odd frames
  std::vector<Step> oddFrameCalls;
  bool reportsError;
};

void PrintTo(const AbandonCase& c, std::ostream* out) { *out << c.name; }

class AbandonTest : public TaskChainTest, public ::testing::WithParamInterface<AbandonCase> {};

TEST_P(AbandonTest, AbandonedFramesRunNoLaterStepAndLeaveNoResult) {
  const AbandonCase& c = GetParam();
  MakeQueue(2);
  AddScripted(0);
  TaskScript script;
  script.outcome = [&c](int frame) { return frame % 2 ? c.outcome : Outcome::Succeed; };
  AddScripted(1, script);
  queue->AddTask(new ChecksumTask(*queue));
  queue->Start();
  for (int f = 0; f < 10; ++f) Push(f);
  queue->Flush();

  ResultContainer<ChecksumRecord>& results = *queue->GetResultContainer();
  for (int f = 0; f < 10; ++f) {
    if (f % 2) {
      EXPECT_THAT(Sequence(log.CallsOfFrame(f)), ::testing::ElementsAreArray(c.oddFrameCalls))
          << "frame " << f;
      EXPECT_EQ(results.GetResultCount(f), -1) << "frame " << f;
    } else {
      EXPECT_EQ(log.CallsOfFrame(f).size(), 4u) << "frame " << f;
      EXPECT_EQ(results.GetResultCount(f), 1) << "frame " << f;
    }
  }
  EXPECT_EQ(queue->GetNumFrames(), 0) << "abandoned frames are released like completed ones";
  if (c.reportsError)
    EXPECT_THAT(queue->GetLastError(), ::testing::HasSubstr("task 1 refuses frame"));
  else
    EXPECT_EQ(queue->GetLastError(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, AbandonTest,
    ::testing::Values(AbandonCase{"ExecuteFalse",
                                  Outcome::ExecuteFalse,
                                  {{0, kExecute}, {0, kFinish}, {1, kExecute}},
                                  false},
                      AbandonCase{"ExecuteThrows",
                                  Outcome::ExecuteThrows,
                                  {{0, kExecute}, {0, kFinish}, {1, kExecute}},
                                  true},
                      AbandonCase{"FinishFalse",
                                  Outcome::FinishFalse,
                                  {{0, kExecute}, {0, kFinish}, {1, kExecute}, {1, kFinish}},
                                  false},
                      AbandonCase{"FinishThrows",
                                  Outcome::FinishThrows,
                                  {{0, kExecute}, {0, kFinish}, {1, kExecute}, {1, kFinish}},
                                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TaskChainTest, OnlyCompletedRunsAreTimed) {
  MakeQueue(2);
  TaskScript slow;
  slow.deviceMicroseconds = [](int) { return 500; };
  AddScripted(0, slow);
  TaskScript refuse;
  refuse.outcome = [](int) { return Outcome::ExecuteFalse; };
  AddScripted(1, refuse);
  AddScripted(2);
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isnan(queue->GetAverageTaskRunTime(k)));

  queue->Start();
  for (int f = 0; f < 4; ++f) Push(f);
  queue->Flush();
  EXPECT_GT(queue->GetAverageTaskRunTime(0), 0.0f);
  EXPECT_TRUE(std::isnan(queue->GetAverageTaskRunTime(1))) << "Execute returned false: not timed";
  EXPECT_TRUE(std::isnan(queue->GetAverageTaskRunTime(2))) << "never ran";
  EXPECT_EQ(log.CallsOfFrame(3).size(), 3u);
}

TEST_F(TaskChainTest, TaskAccessors) {
  MakeQueue(1);
  ScriptedTask* first = AddScripted(0);
  ScriptedTask* second = AddScripted(1);
  EXPECT_EQ(queue->NumTasks(), 2);
  EXPECT_EQ(queue->GetTask(0), first);
  EXPECT_EQ(queue->GetTask(1), second);
  EXPECT_STREQ(queue->GetTask(1)->GetName(), "scripted task 1");
  EXPECT_THROW(queue->GetTask(2), std::out_of_range);
  EXPECT_THROW(queue->GetTask(-1), std::out_of_range);
  EXPECT_THROW(queue->GetAverageTaskRunTime(2), std::out_of_range);
  EXPECT_THROW(queue->AddTask(nullptr), std::invalid_argument);
}

#ifndef PINPOINT_DEVICE_CUDA  // device work held by a host-memory gate: emulated device only

TEST_F(TaskChainTest, IdleStreamsTakeFramesInIndexOrderWhileUploadsGoOn) {
  MakeQueue(3);
  TaskScript held;
  held.gate = [this](int) { return &gate; };
  AddScripted(0, held);
  queue->Start();
  for (int f = 0; f < 4; ++f) Push(f);

  // Frames 0-2 occupy the three streams; frame 3 is uploaded meanwhile and waits for a stream.
  ASSERT_TRUE(WaitUntil([&] { return queue->ActiveStreams() == 3 && queue->GetFrame(3); }));
  int frames[3], tasks[3];
  EXPECT_EQ(queue->GetStreamState(frames, tasks), 3);
  EXPECT_THAT(frames, ::testing::ElementsAre(0, 1, 2));
  EXPECT_THAT(tasks, ::testing::ElementsAre(0, 0, 0));
  EXPECT_EQ(queue->GetQueueLength(nullptr), 1);
  EXPECT_FALSE(queue->IsIdle());

  gate = true;
  queue->Flush();
  EXPECT_TRUE(queue->IsIdle());
  EXPECT_EQ(queue->GetStreamState(frames, tasks), 0);
  EXPECT_THAT(frames, ::testing::ElementsAre(-1, -1, -1));
  EXPECT_EQ(log.CallsOfFrame(3).size(), 2u);
}

TEST_F(TaskChainTest, AFrameAbandonedAfterLaunchingWorkKeepsItsStreamUntilTheWorkIsDone) {
  MakeQueue(1);
  TaskScript script;
  script.outcome = [](int f) {
    return f == 0 ? Outcome::ExecuteFalseAfterLaunch : Outcome::Succeed;
  };
  script.gate = [this](int f) { return f == 0 ? &gate : nullptr; };
  AddScripted(0, script);
  queue->Start();
  Push(0);
  Push(1);

  ASSERT_TRUE(WaitUntil([&] { return log.CallsOfFrame(0).size() == 1 && queue->GetFrame(1); }));
  std::this_thread::sleep_for(20ms);
  int frame = -1;
  EXPECT_EQ(queue->GetStreamState(&frame, nullptr), 1);
  EXPECT_EQ(frame, 0) << "the stream took a new frame while the abandoned frame's work still ran";
  EXPECT_NE(queue->GetFrame(0), nullptr);
  EXPECT_TRUE(log.CallsOfFrame(1).empty());

  gate = true;
  queue->Flush();
  EXPECT_EQ(log.CallsOfFrame(0).size(), 1u) << "no Finish for an abandoned frame";
  EXPECT_EQ(log.CallsOfFrame(1).size(), 2u);
  EXPECT_GT(queue->GetAverageTaskRunTime(0), 0.0f) << "frame 1's run is timed";
}

#endif

}  // namespace
}  // namespace pinpoint::queue_test
