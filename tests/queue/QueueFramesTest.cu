// Frames through the queue: pixel conversion, calibration (after the upload, or in the push), the
// frame window, release order, the frame step, gaps in the frame numbers, refused pushes, and
// failures during upload.

#include "QueueTestTasks.h"

#include "DeviceTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace pinpoint::queue_test {
namespace {

constexpr int kWidth = 7, kHeight = 3;  // rows narrower than the device pitch
constexpr int kPixels = kWidth * kHeight;

std::vector<float> Pixels(int frame) {
  std::vector<float> pixels(kPixels);
  for (int i = 0; i < kPixels; ++i) pixels[size_t(i)] = float((frame * 13 + i * 5) % 97);
  return pixels;
}

// ---------------------------------------------------------------------------------------------
// Pixels and calibration

struct Doubling {
  PitchedImage<float> image;
  PINPOINT_HD void operator()(int x, int y) const { image(x, y) *= 2.0f; }
};

// Doubles every pixel on the upload stream; throws instead on the call given. The reserved slot
// throws too: the queue must never call it, or the frame would be lost.
class DoublingCalibration : public IImageProcessor {
 public:
  explicit DoublingCalibration(int throwOnCall = -1) : throwOnCall_(throwOnCall) {}
  void ProcessImage(DeviceImage<float>& image, device::Stream stream) override {
    if (calls_++ == throwOnCall_) throw std::runtime_error("calibration maps missing");
    CUDA_LambdaKernel2D(image.width, image.height, Doubling{image.View()}, 0, stream);
  }
  void Reserved() override { throw std::logic_error("the queue called the reserved slot"); }

 private:
  int throwOnCall_;
  int calls_ = 0;
};

class PixelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PINPOINT_REQUIRE_DEVICE();
    queue =
        std::make_unique<ImageProcessingQueue<float>>(ImageQueueConfig(kWidth, kHeight, 20, 1, 2));
    queue->AddTask(new DownloadTask(*queue));
  }
  std::vector<float> Downloaded(int frame) {
    std::vector<float> pixels(size_t(queue->GetResultContainer()->GetResultCount(frame)));
    queue->GetResultContainer()->GetResults(frame, pixels.data(), pixels.size() * sizeof(float));
    return pixels;
  }
  std::unique_ptr<ImageProcessingQueue<float>> queue;
};

TEST_F(PixelTest, AllThreePixelTypesArriveExactlyAsFloats) {
  std::vector<uint8_t> u8(kPixels);
  std::vector<uint16_t> u16(kPixels);
  std::vector<float> f32(kPixels);
  const uint8_t u8Values[] = {0, 1, 127, 128, 254, 255};
  const uint16_t u16Values[] = {0, 1, 255, 256, 32767, 32768, 65534, 65535};
  const float f32Values[] = {-1.5f,    0.0f,    -0.0f,
                             1e-30f,   3.4e38f, 0.1f,
                             65536.5f, -7e5f,   std::numeric_limits<float>::denorm_min()};
  for (int i = 0; i < kPixels; ++i) {
    u8[size_t(i)] = u8Values[size_t(i) % std::size(u8Values)];
    u16[size_t(i)] = u16Values[size_t(i) % std::size(u16Values)];
    f32[size_t(i)] = f32Values[size_t(i) % std::size(f32Values)];
  }
  queue->PushFrame(0, u8.data(), FramePixel_U8);
  queue->PushFrame(1, u16.data(), FramePixel_U16);
  queue->PushFrame(2, f32.data(), FramePixel_F32);
  // The pushes took the pixels: the caller's buffers are free once a push returns, before any
  // frame is uploaded.
  const std::vector<uint8_t> pushed8 = u8;
  const std::vector<uint16_t> pushed16 = u16;
  const std::vector<float> pushed32 = f32;
  std::fill(u8.begin(), u8.end(), uint8_t(7));
  std::fill(u16.begin(), u16.end(), uint16_t(7));
  std::fill(f32.begin(), f32.end(), 7.0f);
  queue->Start();
  queue->Flush();

  const std::vector<float> got8 = Downloaded(0), got16 = Downloaded(1), got32 = Downloaded(2);
  ASSERT_EQ(got8.size(), size_t(kPixels));
  ASSERT_EQ(got16.size(), size_t(kPixels));
  ASSERT_EQ(got32.size(), size_t(kPixels));
  for (int i = 0; i < kPixels; ++i) {
    EXPECT_EQ(got8[size_t(i)], float(pushed8[size_t(i)])) << "U8 pixel " << i;
    EXPECT_EQ(got16[size_t(i)], float(pushed16[size_t(i)])) << "U16 pixel " << i;
  }
  EXPECT_EQ(std::memcmp(got32.data(), pushed32.data(), kPixels * sizeof(float)), 0)
      << "F32 pixels must arrive bit for bit";
}

TEST_F(PixelTest, CalibrationCorrectsTheFrameBeforeAnyTaskSeesIt) {
  queue->SetCalibration(new DoublingCalibration());
  queue->Start();
  for (int f = 0; f < 3; ++f) queue->PushFrame(f, Pixels(f).data(), FramePixel_F32);
  queue->Flush();
  for (int f = 0; f < 3; ++f) {
    std::vector<float> expected = Pixels(f);
    for (float& v : expected) v *= 2.0f;
    EXPECT_EQ(Downloaded(f), expected) << "frame " << f;
  }
}

// Doubles on the upload stream as above, and takes over the push's conversion of the frames whose
// first pixel is even: those get 1000 + the pixel in the push and must not be doubled after the
// upload as well.
class PushCorrectingCalibration : public DoublingCalibration, public IPushCorrection {
 public:
  bool ConvertOnPush(const void* pixels, FramePixelType type, size_t n, float* out) override {
    if (type != FramePixel_F32) return false;
    const float* in = static_cast<const float*>(pixels);
    if (int(in[0]) % 2 != 0) return false;
    for (size_t i = 0; i < n; ++i) out[i] = 1000.0f + in[i];
    return true;
  }
};

TEST_F(PixelTest, ACalibrationThatCorrectsInThePushIsNotRunAgainOnThoseFrames) {
  queue->SetCalibration(new PushCorrectingCalibration());
  queue->Start();
  constexpr int kFrames = 8;
  for (int f = 0; f < kFrames; ++f) queue->PushFrame(f, Pixels(f).data(), FramePixel_F32);
  queue->Flush();
  int inThePush = 0;
  for (int f = 0; f < kFrames; ++f) {
    std::vector<float> expected = Pixels(f);
    const bool pushed = int(expected[0]) % 2 == 0;
    inThePush += pushed;
    for (float& v : expected) v = pushed ? 1000.0f + v : 2.0f * v;
    EXPECT_EQ(Downloaded(f), expected) << "frame " << f << (pushed ? ", corrected in the push" : ", after the upload");
  }
  EXPECT_GT(inThePush, 0);
  EXPECT_LT(inThePush, kFrames);
}

TEST_F(PixelTest, ACalibrationFailureAbandonsOnlyThatFrame) {
  queue->SetCalibration(new DoublingCalibration(/*throwOnCall=*/1));
  queue->Start();
  for (int f = 0; f < 3; ++f) queue->PushFrame(f, Pixels(f).data(), FramePixel_F32);
  queue->Flush();
  EXPECT_EQ(queue->GetResultContainer()->GetResultCount(1), -1);
  EXPECT_EQ(queue->GetResultContainer()->GetResultCount(0), kPixels);
  EXPECT_EQ(queue->GetResultContainer()->GetResultCount(2), kPixels) << "the upload thread goes on";
  EXPECT_THAT(queue->GetLastError(), ::testing::HasSubstr("frame 1"));
  EXPECT_THAT(queue->GetLastError(), ::testing::HasSubstr("calibration maps missing"));
  EXPECT_EQ(queue->GetNumFrames(), 0);
}

TEST_F(PixelTest, SetUpAfterStartIsRefused) {
  queue->Start();
  auto calibration = std::make_unique<DoublingCalibration>();
  EXPECT_THROW(queue->SetCalibration(calibration.get()), std::logic_error);
  auto task = std::make_unique<DownloadTask>(*queue);
  EXPECT_THROW(queue->AddTask(task.get()), std::logic_error);
  EXPECT_EQ(queue->NumTasks(), 1);
}

// ---------------------------------------------------------------------------------------------
// Window, release, frame step

class FrameMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { PINPOINT_REQUIRE_DEVICE(); }
  void TearDown() override { gate = true; }  // a failed test must not leave device work held
  void MakeQueue(int frameWindow, int numStreams = 3) {
    queue = std::make_unique<ImageProcessingQueue<ChecksumRecord>>(
        ImageQueueConfig(kWidth, kHeight, 20, frameWindow, numStreams));
  }
  void Push(int frame) {
    queue->PushFrame(frame, Pixels(frame).data(), FramePixel_F32);
  }
  bool HasResult(int frame) { return queue->GetResultContainer()->GetResultCount(frame) >= 0; }
  ChecksumRecord Result(int frame) {
    ChecksumRecord record{};
    queue->GetResultContainer()->GetResults(frame, &record, sizeof record);
    return record;
  }
  std::vector<int> Readable(int first, int last) {
    std::vector<int> frames;
    for (int f = first; f <= last; ++f)
      if (queue->GetFrame(f)) frames.push_back(f);
    return frames;
  }

  CallLog log;
  Gate gate{false};
  std::unique_ptr<ImageProcessingQueue<ChecksumRecord>> queue;
};

TEST_F(FrameMemoryTest, ResultsMatchTheFramesThatWerePushed) {
  MakeQueue(1);
  queue->AddTask(new ChecksumTask(*queue));
  queue->Start();
  for (int f = 0; f < 12; ++f) Push(f);
  queue->Flush();
  for (int f = 0; f < 12; ++f) {
    ASSERT_TRUE(HasResult(f)) << "frame " << f;
    EXPECT_EQ(Result(f).checksum, HostChecksum(Pixels(f))) << "frame " << f;
  }
}

TEST_F(FrameMemoryTest, CompletedFramesAreReleasedWithAWindowOfOne) {
  MakeQueue(1);
  queue->AddTask(new ChecksumTask(*queue));
  queue->Start();
  for (int f = 0; f < 10; ++f) Push(f);
  queue->Flush();
  EXPECT_EQ(queue->GetNumFrames(), 0);
  EXPECT_THAT(Readable(0, 9), ::testing::IsEmpty());
  EXPECT_EQ(queue->GetFrame(100), nullptr) << "never pushed";
}

TEST_F(FrameMemoryTest, TheWindowStaysReadableAndTheNewestFramesStay) {
  MakeQueue(3);
  queue->AddTask(new ChecksumTask(*queue));
  queue->Start();
  for (int f = 0; f < 8; ++f) Push(f);
  queue->Flush();
  for (int f = 0; f < 8; ++f)
    EXPECT_EQ(Result(f).readableWindowFrames, std::min(f + 1, 3)) << "window of frame " << f;
  EXPECT_EQ(queue->GetNumFrames(), 2);
  EXPECT_THAT(Readable(0, 7), ::testing::ElementsAre(6, 7));
  // Later frames free the older ones.
  Push(8);
  queue->Flush();
  EXPECT_THAT(Readable(0, 8), ::testing::ElementsAre(7, 8));
}

TEST_F(FrameMemoryTest, FrameStepTwoWithAWindowOfThree) {
  MakeQueue(3);
  queue->AddTask(new ChecksumTask(*queue));
  queue->SetFrameStep(2);
  queue->Start();
  for (int f = 0; f < 10; ++f) Push(f);
  queue->Flush();
  EXPECT_TRUE(queue->IsIdle());
  for (int f = 0; f < 10; ++f) {
    if (f % 2) {
      EXPECT_FALSE(HasResult(f)) << "odd frame " << f << " reached a task";
    } else {
      ASSERT_TRUE(HasResult(f)) << "frame " << f;
      // The skipped frame before f is still readable while f is processed.
      EXPECT_EQ(Result(f).readableWindowFrames, std::min(f + 1, 3)) << "frame " << f;
      EXPECT_EQ(Result(f).checksum, HostChecksum(Pixels(f)));
    }
  }
  EXPECT_THAT(Readable(0, 9), ::testing::ElementsAre(8, 9)) << "skipped frames must not pile up";
}

TEST_F(FrameMemoryTest, SkippedFramesDoNotPileUpOverALongMovie) {
  MakeQueue(2, 2);
  queue->AddTask(new ChecksumTask(*queue));
  queue->SetFrameStep(5);
  queue->Start();
  for (int f = 0; f < 300; ++f) {
    Push(f);
    while (queue->GetQueueLength(nullptr) >= 4) std::this_thread::sleep_for(100us);
  }
  queue->Flush();
  EXPECT_EQ(queue->GetNumFrames(), 1) << "frames held back by the frame step were kept";
  EXPECT_EQ(queue->GetResultContainer()->GetFrameCount(), 60);
}

TEST_F(FrameMemoryTest, FrameStepsBelowOneMeanOne) {
  MakeQueue(1);
  queue->AddTask(new ChecksumTask(*queue));
  for (int step : {0, -3}) {
    queue->SetFrameStep(step);
    EXPECT_EQ(queue->GetFrameStep(), 1);
  }
  queue->Start();
  for (int f = 0; f < 4; ++f) Push(f);
  queue->Flush();
  EXPECT_EQ(queue->GetResultContainer()->GetFrameCount(), 4);
}

TEST_F(FrameMemoryTest, NeverPushedFrameNumbersDoNotBlockRelease) {
  MakeQueue(1);
  queue->AddTask(new ChecksumTask(*queue));
  queue->Start();
  for (int f : {0, 1, 3, 4, 7}) Push(f);
  queue->Flush();
  EXPECT_EQ(queue->GetNumFrames(), 0);
  EXPECT_EQ(queue->GetResultContainer()->GetFrameCount(), 5);
}

TEST_F(FrameMemoryTest, GapsWithAWindowKeepOnlyTheNewestFrame) {
  MakeQueue(2);
  queue->AddTask(new ChecksumTask(*queue));
  queue->Start();
  for (int f : {0, 1, 3, 4}) Push(f);
  queue->Flush();
  EXPECT_THAT(Readable(0, 4), ::testing::ElementsAre(4));
  EXPECT_EQ(Result(3).readableWindowFrames, 1) << "frame 2 was never pushed";
  EXPECT_EQ(Result(4).readableWindowFrames, 2);
}

TEST_F(FrameMemoryTest, AQueueWithoutTasksCompletesFramesAtOnce) {
  MakeQueue(1);
  queue->Start();
  for (int f = 0; f < 5; ++f) Push(f);
  queue->Flush();
  EXPECT_TRUE(queue->IsIdle());
  EXPECT_EQ(queue->GetNumFrames(), 0);
}

#ifndef PINPOINT_DEVICE_CUDA  // device work held by a host-memory gate: emulated device only

TEST_F(FrameMemoryTest, OutOfOrderCompletionHoldsMemoryUntilTheLowerFrameCompletes) {
  MakeQueue(1);
  TaskScript script;
  script.gate = [this](int frame) { return frame == 0 ? &gate : nullptr; };
  queue->AddTask(new ScriptedTask(0, 3, log, script));
  queue->AddTask(new ChecksumTask(*queue));
  queue->Start();
  for (int f = 0; f < 3; ++f) Push(f);

  ASSERT_TRUE(WaitUntil([&] { return HasResult(1) && HasResult(2); }));
  EXPECT_FALSE(HasResult(0));
  EXPECT_EQ(queue->GetNumFrames(), 3) << "frames 1 and 2 must wait for frame 0";
  EXPECT_THAT(Readable(0, 2), ::testing::ElementsAre(0, 1, 2));

  gate = true;
  queue->Flush();
  EXPECT_EQ(queue->GetNumFrames(), 0);
  EXPECT_TRUE(HasResult(0));
}

TEST_F(FrameMemoryTest, AFrameInFlightKeepsItsWholeWindow) {
  MakeQueue(3);
  TaskScript script;
  script.gate = [this](int frame) { return frame == 4 ? &gate : nullptr; };
  queue->AddTask(new ScriptedTask(0, 3, log, script));
  queue->AddTask(new ChecksumTask(*queue));
  queue->Start();
  for (int f = 0; f < 5; ++f) Push(f);

  // Frame 4 is in flight once a stream holds it (its upload may end after frames 0-3 are done).
  auto onAStream = [&](int frame) {
    std::vector<int> frames(3);
    queue->GetStreamState(frames.data(), nullptr);
    return std::find(frames.begin(), frames.end(), frame) != frames.end();
  };
  ASSERT_TRUE(WaitUntil([&] {
    return HasResult(0) && HasResult(1) && HasResult(2) && HasResult(3) && onAStream(4);
  }));
  EXPECT_FALSE(HasResult(4));
  EXPECT_THAT(Readable(0, 4), ::testing::ElementsAre(2, 3, 4));

  gate = true;
  queue->Flush();
  EXPECT_EQ(Result(4).readableWindowFrames, 3);
  EXPECT_THAT(Readable(0, 4), ::testing::ElementsAre(3, 4));
}

#endif

// ---------------------------------------------------------------------------------------------
// Refused pushes and failed uploads

TEST_F(FrameMemoryTest, PushingAFrameNumberStillHeldIsRefusedAndLosesNothing) {
  MakeQueue(1);
  queue->AddTask(new ChecksumTask(*queue));
  Push(5);
  const std::vector<float> other = Pixels(99);
  EXPECT_THROW(queue->PushFrame(5, other.data(), FramePixel_F32),
               std::invalid_argument);
  EXPECT_EQ(queue->GetQueueLength(nullptr), 1);
  EXPECT_EQ(queue->GetNumFrames(), 1);

  queue->Start();
  queue->Flush();
  EXPECT_EQ(Result(5).checksum, HostChecksum(Pixels(5))) << "the first push's pixels";
  // Released frames may be pushed again; the new results replace the old.
  queue->PushFrame(5, other.data(), FramePixel_F32);
  queue->Flush();
  EXPECT_EQ(Result(5).checksum, HostChecksum(other));
}

TEST_F(FrameMemoryTest, BadPushesAreRefused) {
  MakeQueue(1);
  const std::vector<float> pixels = Pixels(0);
  EXPECT_THROW(queue->PushFrame(-1, pixels.data(), FramePixel_F32),
               std::invalid_argument);
  EXPECT_THROW(queue->PushFrame(0, nullptr, FramePixel_F32), std::invalid_argument);
  EXPECT_THROW(queue->PushFrame(0, pixels.data(), FramePixelType(3)),
               std::invalid_argument);
  EXPECT_EQ(queue->GetQueueLength(nullptr), 0);
  EXPECT_EQ(queue->GetNumFrames(), 0);
}

TEST_F(FrameMemoryTest, AFailedDeviceAllocationAbandonsOnlyThatFrame) {
  MakeQueue(1);
  queue->AddTask(new ChecksumTask(*queue));
  for (int f = 0; f < 3; ++f) Push(f);
  device::testing::FailNextAllocations(1, /*skip=*/1);  // frame 0's image, then frame 1's fails
  queue->Start();
  queue->Flush();
  device::testing::FailNextAllocations(0);
  EXPECT_TRUE(HasResult(0));
  EXPECT_FALSE(HasResult(1));
  EXPECT_TRUE(HasResult(2));
  EXPECT_THAT(queue->GetLastError(), ::testing::HasSubstr("frame 1: upload failed"));
  EXPECT_EQ(queue->GetNumFrames(), 0);
}

}  // namespace
}  // namespace pinpoint::queue_test
