// Device errors and a running queue: a caller's failing launches stay the caller's, and a kernel
// fault on one of the queue's streams (processing or upload) is the queue's, reported for its frame
// only.

#include "QueueTestTasks.h"

#include "DeviceTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

// Kernel faults are emulated by blocks that throw: host build only.
#ifndef PINPOINT_DEVICE_CUDA

namespace pinpoint::queue_test {
namespace {

constexpr int kWidth = 9, kHeight = 5, kFrames = 60;

std::vector<float> Pixels(int frame) {
  std::vector<float> pixels(size_t(kWidth * kHeight));
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = float((frame * 11 + int(i) * 3) % 89);
  return pixels;
}

struct Fault {
  void operator()(int) const { throw std::runtime_error("kernel fault"); }
};

// A task whose kernel faults for one frame and does nothing for the others.
class FaultingTask : public IComputeTask {
 public:
  explicit FaultingTask(int faultyFrame) : faultyFrame_(faultyFrame) {}
  bool Execute(IComputeTaskManager* tm, int s) override {
    if (tm->GetStreamFrameNumber(s) == faultyFrame_)
      CUDA_LambdaKernel(1, Fault{}, 0, tm->GetStream(s));
    else
      CUDA_LambdaKernel(1, [](int) {}, 0, tm->GetStream(s));
    return true;
  }
  const char* GetName() override { return "faulting"; }

 private:
  int faultyFrame_;
};

// A calibration whose kernel faults for one frame (its n-th call).
class FaultingCalibration : public IImageProcessor {
 public:
  explicit FaultingCalibration(int faultyCall) : faultyCall_(faultyCall) {}
  void ProcessImage(DeviceImage<float>&, device::Stream stream) override {
    if (calls_++ == faultyCall_) CUDA_LambdaKernel(1, Fault{}, 0, stream);
  }

 private:
  int faultyCall_;
  int calls_ = 0;
};

class QueueErrorIsolation : public ::testing::Test {
 protected:
  void SetUp() override {
    PINPOINT_REQUIRE_DEVICE();
    queue = std::make_unique<ImageProcessingQueue<ChecksumRecord>>(
        ImageQueueConfig(kWidth, kHeight, 20, 1, 2));
  }
  void PushAll() {
    for (int f = 0; f < kFrames; ++f)
      queue->PushFrame(f, Pixels(f).data(), FramePixel_F32);
  }
  std::unique_ptr<ImageProcessingQueue<ChecksumRecord>> queue;
};

TEST_F(QueueErrorIsolation, ACallersFailingLaunchesAreSeenByThatCallerAndNeverByTheQueue) {
  queue->AddTask(new ChecksumTask(*queue));
  queue->Start();

  // The caller fails in every way a launch can while the queue works on its frames beside it.
  // The queue's threads clear their own error state as they go (before each page-locked
  // allocation, after a failed query): none of that may touch the caller's.
  int rounds = 0, configurationErrors = 0, streamFaults = 0, dispatchFaults = 0;
  std::atomic<bool> pushed{false};
  std::thread caller([&] {
    device::Stream own;
    device::StreamCreate(&own);
    while (!(pushed.load() && queue->IsIdle())) {
      ++rounds;
      CUDA_LambdaKernel(0, [](int) {}, 0, own);
      if (device::GetLastError() == device::kErrorInvalidConfiguration) ++configurationErrors;
      CUDA_LambdaKernel(1, Fault{}, 0, own);
      std::this_thread::sleep_for(100us);  // the fault waits on the stream meanwhile
      if (device::StreamSynchronize(own) == device::kErrorLaunchFailure &&
          device::GetLastError() == device::kErrorLaunchFailure)
        ++streamFaults;
      try {
        Kernel1D(4, true, [](int i) {
          if (i == 3) throw std::runtime_error("kernel fault");
        });
      } catch (const DeviceError&) {
        ++dispatchFaults;
      }
    }
    device::StreamDestroy(own);
  });
  PushAll();
  pushed = true;
  caller.join();
  queue->Flush();

  EXPECT_EQ(configurationErrors, rounds);
  EXPECT_EQ(streamFaults, rounds);
  EXPECT_EQ(dispatchFaults, rounds);
  EXPECT_EQ(queue->GetLastError(), "");
  for (int f = 0; f < kFrames; ++f) {
    ChecksumRecord record{};
    ASSERT_EQ(queue->GetResultContainer()->GetResultCount(f), 1) << "frame " << f;
    queue->GetResultContainer()->GetResults(f, &record, sizeof record);
    EXPECT_EQ(record.checksum, HostChecksum(Pixels(f))) << "frame " << f;
  }
  EXPECT_EQ(device::GetLastError(), device::kSuccess);
}

TEST_F(QueueErrorIsolation, AKernelFaultOnAQueueStreamIsTheQueuesAndAbandonsOnlyItsFrame) {
  queue->AddTask(new FaultingTask(/*faultyFrame=*/7));
  queue->AddTask(new ChecksumTask(*queue));
  queue->Start();
  PushAll();
  queue->Flush();

  EXPECT_THAT(queue->GetLastError(), ::testing::HasSubstr("frame 7"));
  EXPECT_THAT(queue->GetLastError(), ::testing::HasSubstr("unspecified launch failure"));
  for (int f = 0; f < kFrames; ++f)
    EXPECT_EQ(queue->GetResultContainer()->GetResultCount(f), f == 7 ? -1 : 1) << "frame " << f;
  // Nothing of the queue's failure reaches the caller.
  EXPECT_EQ(device::GetLastError(), device::kSuccess);
  EXPECT_EQ(device::DeviceSynchronize(), device::kSuccess);
}

TEST_F(QueueErrorIsolation, AKernelFaultOnTheUploadStreamFailsThatFramesUpload) {
  queue->SetCalibration(new FaultingCalibration(/*faultyCall=*/4));
  queue->AddTask(new ChecksumTask(*queue));
  queue->Start();
  PushAll();
  queue->Flush();

  EXPECT_THAT(queue->GetLastError(),
              ::testing::HasSubstr("frame 4: upload failed: unspecified launch failure"));
  for (int f = 0; f < kFrames; ++f)
    EXPECT_EQ(queue->GetResultContainer()->GetResultCount(f), f == 4 ? -1 : 1) << "frame " << f;
  EXPECT_EQ(queue->GetNumFrames(), 0) << "the failed frame does not hold back the others";
  EXPECT_EQ(device::GetLastError(), device::kSuccess);
}

}  // namespace
}  // namespace pinpoint::queue_test

#endif  // !PINPOINT_DEVICE_CUDA
