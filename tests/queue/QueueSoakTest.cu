// Soak: 5000 frames of mixed pixel types through 3 streams, with tasks that succeed, return false,
// throw, or take a random time on the device. Every frame must be processed exactly once or
// abandoned exactly once at the planned step, results must match the pushed pixels, and the frames
// held in memory must stay bounded. A second caller thread consumes results while frames flow.

#include "QueueTestTasks.h"

#include "DeviceTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace pinpoint::queue_test {
namespace {

constexpr int kFrames = 5000;
constexpr int kWidth = 16, kHeight = 8, kPixels = kWidth * kHeight;
constexpr int kScriptedTasks = 2;  // followed by the checksum task that writes the result

struct FramePlan {
  Outcome outcome[kScriptedTasks];
  int deviceMicroseconds[kScriptedTasks];
  FramePixelType type;
};

std::vector<FramePlan> MakePlans() {
  std::mt19937 random(20240611);
  std::discrete_distribution<int> outcome({80, 4, 4, 4, 4, 4});  // weights in Outcome's order
  std::uniform_int_distribution<int> slow(0, 3), micros(50, 1500);
  std::vector<FramePlan> plans(kFrames);
  for (int f = 0; f < kFrames; ++f) {
    for (int k = 0; k < kScriptedTasks; ++k) {
      plans[f].outcome[k] = Outcome(outcome(random));
      plans[f].deviceMicroseconds[k] = slow(random) == 0 ? micros(random) : 0;
    }
    plans[f].type = FramePixelType(f % 3);
  }
  return plans;
}

// The pixels as pushed (in the frame's type) and as the queue must see them (floats).
struct FramePixels {
  std::vector<unsigned char> raw;
  std::vector<float> asFloat;
};

template <typename T>
void Append(std::vector<unsigned char>& bytes, T value) {
  const auto* raw = reinterpret_cast<const unsigned char*>(&value);
  bytes.insert(bytes.end(), raw, raw + sizeof value);
}

FramePixels MakePixels(int frame, FramePixelType type) {
  FramePixels pixels;
  auto add = [&pixels](auto value) {
    Append(pixels.raw, value);
    pixels.asFloat.push_back(float(value));
  };
  for (int i = 0; i < kPixels; ++i) {
    const uint32_t hash = uint32_t(frame) * 2654435761u + uint32_t(i) * 40503u;
    switch (type) {
      case FramePixel_U8: add(uint8_t(hash % 256)); break;
      case FramePixel_U16: add(uint16_t(hash % 65536)); break;
      case FramePixel_F32: add(float(hash % 4096) - 1000.0f); break;
    }
  }
  return pixels;
}

// The calls a frame must see: each scripted task's Execute and Finish until one abandons it.
std::vector<std::pair<int, bool>> ExpectedCalls(const FramePlan& plan, bool* completes) {
  std::vector<std::pair<int, bool>> calls;
  *completes = true;
  for (int k = 0; k < kScriptedTasks && *completes; ++k) {
    calls.emplace_back(k, false);
    const Outcome o = plan.outcome[k];
    if (o == Outcome::ExecuteFalse || o == Outcome::ExecuteThrows ||
        o == Outcome::ExecuteFalseAfterLaunch) {
      *completes = false;
      break;
    }
    calls.emplace_back(k, true);
    if (o == Outcome::FinishFalse || o == Outcome::FinishThrows) *completes = false;
  }
  return calls;
}

TEST(QueueSoak, EveryFrameIsProcessedOrAbandonedExactlyOnceWithBoundedMemory) {
  PINPOINT_REQUIRE_DEVICE();
  const std::vector<FramePlan> plans = MakePlans();
  const ImageQueueConfig config(kWidth, kHeight, 8, 3, 3);
  ImageProcessingQueue<ChecksumRecord> queue(config);
  CallLog log;
  for (int k = 0; k < kScriptedTasks; ++k) {
    TaskScript script;
    script.outcome = [&plans, k](int f) { return plans[f].outcome[k]; };
    script.deviceMicroseconds = [&plans, k](int f) { return plans[f].deviceMicroseconds[k]; };
    queue.AddTask(new ScriptedTask(k, config.numStreams, log, script));
  }
  queue.AddTask(new ChecksumTask(queue));

  std::vector<bool> completes(kFrames);
  std::vector<std::vector<std::pair<int, bool>>> expectedCalls(kFrames);
  for (int f = 0; f < kFrames; ++f) {
    bool c;
    expectedCalls[f] = ExpectedCalls(plans[f], &c);
    completes[f] = c;
  }

  // The consumer fetches, checks and deletes each completed frame's result while frames flow.
  std::atomic<int> resultsChecked{0}, resultsWrong{0};
  std::atomic<bool> consumerTimedOut{false};
  std::thread consumer([&] {
    ResultContainer<ChecksumRecord>& results = *queue.GetResultContainer();
    for (int f = 0; f < kFrames; ++f) {
      if (!completes[f]) continue;
      if (!WaitUntil([&] { return results.GetResultCount(f) >= 0; }, 120s)) {
        consumerTimedOut = true;
        return;
      }
      ChecksumRecord record{};
      if (results.GetResultCount(f) == 1) {
        results.GetResults(f, &record, sizeof record);
        const FramePixels pixels = MakePixels(f, plans[f].type);
        const bool right = record.frame == f && record.checksum == HostChecksum(pixels.asFloat) &&
                           record.readableWindowFrames == std::min(f + 1, config.frameWindow);
        if (!right) ++resultsWrong;
      } else {
        ++resultsWrong;
      }
      results.DeleteResults(f, f);
      ++resultsChecked;
    }
  });

  // A monitor polls every status operation while the queue's threads change what they report.
  std::atomic<bool> pushing{true};
  std::atomic<int> inconsistentStatus{0};
  std::thread monitor([&] {
    std::vector<int> frames(size_t(config.numStreams)), tasks(size_t(config.numStreams));
    while (pushing.load()) {
      const int active = queue.GetStreamState(frames.data(), tasks.data());
      const bool statusInRange = active >= 0 && active <= config.numStreams &&
                                 queue.GetQueueLength(nullptr) >= 0 && queue.GetNumFrames() >= 0;
      if (!statusInRange) ++inconsistentStatus;
      for (int k = 0; k < queue.NumTasks(); ++k) queue.GetAverageTaskRunTime(k);
      queue.IsIdle();
      queue.GetLastError();
      queue.GetFrame(frames[0]);
      std::this_thread::sleep_for(200us);
    }
  });

  queue.Start();
  int maxFramesHeld = 0;
  for (int f = 0; f < kFrames; ++f) {
    int maxQueueLength = 0;
    while (queue.GetQueueLength(&maxQueueLength) >= maxQueueLength)
      std::this_thread::sleep_for(100us);
    const FramePixels pixels = MakePixels(f, plans[f].type);
    queue.PushFrame(f, pixels.raw.data(), plans[f].type);
    maxFramesHeld = std::max(maxFramesHeld, queue.GetNumFrames());
  }
  queue.Flush();
  pushing = false;
  monitor.join();
  consumer.join();

  ASSERT_FALSE(consumerTimedOut.load()) << "a completed frame's result never arrived";
  const int expectedCompleted = int(std::count(completes.begin(), completes.end(), true));
  EXPECT_EQ(resultsChecked.load(), expectedCompleted);
  EXPECT_EQ(resultsWrong.load(), 0);
  EXPECT_EQ(inconsistentStatus.load(), 0);
  EXPECT_EQ(queue.GetResultContainer()->GetFrameCount(), 0) << "an abandoned frame left a result";

  // Each frame's calls: exactly the planned ones, on one stream, each Finish after its device work.
  std::vector<std::vector<TaskCall>> callsByFrame(kFrames);
  for (const TaskCall& call : log.Calls()) callsByFrame.at(size_t(call.frame)).push_back(call);
  int wrongFrames = 0;
  for (int f = 0; f < kFrames; ++f) {
    std::vector<std::pair<int, bool>> seen;
    bool consistent = true;
    for (const TaskCall& call : callsByFrame[f]) {
      seen.emplace_back(call.task, call.finish);
      consistent = consistent && call.stream == callsByFrame[f].front().stream &&
                   (!call.finish || call.deviceDone);
    }
    if (seen != expectedCalls[f] || !consistent) {
      if (++wrongFrames <= 5) ADD_FAILURE() << "frame " << f << " saw the wrong calls";
    }
  }
  EXPECT_EQ(wrongFrames, 0);

  // Leaking frames would grow towards kFrames; the bound leaves room for out-of-order completion.
  EXPECT_LT(maxFramesHeld, 250);
  EXPECT_EQ(queue.GetNumFrames(), config.frameWindow - 1) << "only the newest window remains";
  EXPECT_TRUE(queue.IsIdle());
  EXPECT_THAT(queue.GetLastError(), ::testing::HasSubstr("refuses frame"));
}

}  // namespace
}  // namespace pinpoint::queue_test
