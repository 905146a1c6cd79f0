#pragma once
// Small compute tasks for the queue tests. They launch device work, so include this header from .cu
// files only.
//
//  - ScriptedTask logs every Execute/Finish call and, per frame, succeeds, returns false or throws
//    in either call; its device work (optionally slow, or held by a gate) writes a marker that
//    Finish reads back, so a Finish that runs before the device is done is caught.
//  - ChecksumTask computes a position-weighted checksum of the stream's frame on the device and
//  stores
//    it, with the frames of the window that were readable at Execute, as the frame's one result.
//  - DownloadTask copies the stream's frame back and stores its pixels as the frame's results.

#include "core/DeviceImage.h"
#include "core/DeviceVector.h"
#include "core/Dispatch.h"
#include "core/PinnedArray.h"
#include "core/StringUtil.h"
#include "queue/ImageProcessingQueue.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pinpoint::queue_test {

using namespace std::chrono_literals;

// Polls pred until it holds; false when it still does not after `limit` (a generous bound: tests
// wait for events, they do not time them).
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// A flag that device work waits for (host emulation only: the emulated device reads host memory).
using Gate = std::atomic<bool>;

// Device body: optionally holds until the gate opens, optionally takes some time, then writes the
// marker.
struct WriteMarker {
  int* out;
  int marker;
  int microseconds;
  const Gate* gate;
  PINPOINT_HD void operator()(int) const {
#if defined(__CUDA_ARCH__)
    const long long until = clock64() + 1000LL * microseconds;
    while (clock64() < until) {
    }
#else
    while (gate && !gate->load()) std::this_thread::sleep_for(100us);
    if (microseconds > 0) std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
#endif
    *out = marker;
  }
};

enum class Outcome {
  Succeed,
  ExecuteFalse,
  ExecuteThrows,
  FinishFalse,
  FinishThrows,
  ExecuteFalseAfterLaunch,  // queues its device work, then gives up on the frame
};

struct TaskCall {
  int task;
  bool finish;  // false: Execute
  int frame;
  int stream;
  bool deviceDone;  // Finish only: the task's device work had completed
};

class CallLog {
 public:
  void Add(const TaskCall& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::vector<TaskCall> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<TaskCall> CallsOfFrame(int frame) {
    std::vector<TaskCall> selected;
    for (const TaskCall& call : Calls())
      if (call.frame == frame) selected.push_back(call);
    return selected;
  }

 private:
  std::mutex mutex_;
  std::vector<TaskCall> calls_;
};

struct TaskScript {
  std::function<Outcome(int frame)> outcome = [](int) { return Outcome::Succeed; };
  std::function<int(int frame)> deviceMicroseconds = [](int) { return 0; };
  std::function<const Gate*(int frame)> gate = [](int) -> const Gate* { return nullptr; };
};

class ScriptedTask : public IComputeTask {
 public:
  ScriptedTask(int id, int numStreams, CallLog& log, TaskScript script = {})
      : id_(id), name_(SPrintf("scripted task %d", id)), log_(log), script_(std::move(script)) {
    for (int s = 0; s < numStreams; ++s) {
      device_.emplace_back(1);
      pinned_.emplace_back(1);
    }
  }

  bool Execute(IComputeTaskManager* tm, int s) override {
    const int frame = tm->GetStreamFrameNumber(s);
    log_.Add({id_, false, frame, s, false});
    const Outcome outcome = script_.outcome(frame);
    if (outcome == Outcome::ExecuteThrows)
      throw std::runtime_error(SPrintf("task %d refuses frame %d in Execute", id_, frame));
    if (outcome == Outcome::ExecuteFalse) return false;
    pinned_[s][0] = -1;
    CUDA_LambdaKernel(1,
                      WriteMarker{device_[s].ptr(), Marker(frame),
                                  script_.deviceMicroseconds(frame), script_.gate(frame)},
                      0, tm->GetStream(s));
    device::MemcpyAsync(pinned_[s].data, device_[s].ptr(), sizeof(int),
                        device::CopyKind::DeviceToHost, tm->GetStream(s));
    return outcome != Outcome::ExecuteFalseAfterLaunch;
  }

  bool Finish(IComputeTaskManager* tm, int s) override {
    const int frame = tm->GetStreamFrameNumber(s);
    log_.Add({id_, true, frame, s, pinned_[s][0] == Marker(frame)});
    const Outcome outcome = script_.outcome(frame);
    if (outcome == Outcome::FinishThrows)
      throw std::runtime_error(SPrintf("task %d refuses frame %d in Finish", id_, frame));
    return outcome != Outcome::FinishFalse;
  }

  const char* GetName() override { return name_.c_str(); }

 private:
  int Marker(int frame) const { return frame * 16 + id_; }

  int id_;
  std::string name_;
  CallLog& log_;
  TaskScript script_;
  std::vector<DeviceVector<int>> device_;
  std::vector<PinnedArray<int>> pinned_;
};

// The weighted pixel sum that ChecksumTask computes; exact in double for integer pixels.
struct FrameChecksum {
  PitchedImage<float> image;
  double* out;
  PINPOINT_HD void operator()(int) const {
    double sum = 0;
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x) sum += double(image(x, y)) * (1 + x + y * image.width);
    *out = sum;
  }
};

inline double HostChecksum(const std::vector<float>& pixels) {
  double sum = 0;
  for (size_t i = 0; i < pixels.size(); ++i) sum += double(pixels[i]) * double(i + 1);
  return sum;
}

struct ChecksumRecord {
  int frame;
  int stream;
  double checksum;
  int readableWindowFrames;  // frames f - frameWindow + 1 ... f readable through GetFrame at
                             // Execute
};

class ChecksumTask : public IComputeTask {
 public:
  explicit ChecksumTask(ImageProcessingQueue<ChecksumRecord>& queue) : queue_(queue) {
    const int numStreams = queue.GetConfig().numStreams;
    for (int s = 0; s < numStreams; ++s) {
      device_.emplace_back(1);
      pinned_.emplace_back(1);
    }
    window_.resize(size_t(numStreams));
  }

  bool Execute(IComputeTaskManager* tm, int s) override {
    const int frame = tm->GetStreamFrameNumber(s);
    const int frameWindow = queue_.GetConfig().frameWindow;
    window_[s] = 0;
    for (int f = frame - frameWindow + 1; f <= frame; ++f)
      if (f >= 0 && queue_.GetFrame(f)) ++window_[s];
    const DeviceImage<float>* image = queue_.GetFrame(frame);
    if (!image) throw std::logic_error(SPrintf("frame %d on a stream is not readable", frame));
    CUDA_LambdaKernel(1, FrameChecksum{image->View(), device_[s].ptr()}, 0, tm->GetStream(s));
    device::MemcpyAsync(pinned_[s].data, device_[s].ptr(), sizeof(double),
                        device::CopyKind::DeviceToHost, tm->GetStream(s));
    return true;
  }

  bool Finish(IComputeTaskManager* tm, int s) override {
    const int frame = tm->GetStreamFrameNumber(s);
    queue_.GetResultContainer()->SetResults(frame, {{frame, s, pinned_[s][0], window_[s]}});
    return true;
  }

  const char* GetName() override { return "checksum"; }

 private:
  ImageProcessingQueue<ChecksumRecord>& queue_;
  std::vector<DeviceVector<double>> device_;
  std::vector<PinnedArray<double>> pinned_;
  std::vector<int> window_;
};

class DownloadTask : public IComputeTask {
 public:
  explicit DownloadTask(ImageProcessingQueue<float>& queue) : queue_(queue) {
    const ImageQueueConfig& config = queue.GetConfig();
    for (int s = 0; s < config.numStreams; ++s)
      pinned_.emplace_back(config.imageWidth * config.imageHeight);
  }

  bool Execute(IComputeTaskManager* tm, int s) override {
    const DeviceImage<float>* image = queue_.GetImage(s);
    if (!image) throw std::logic_error("the stream's image is not readable");
    const size_t rowBytes = size_t(image->width) * sizeof(float);
    device::Memcpy2DAsync(pinned_[s].data, rowBytes, image->data, size_t(image->pitch), rowBytes,
                          size_t(image->height), device::CopyKind::DeviceToHost, tm->GetStream(s));
    return true;
  }

  bool Finish(IComputeTaskManager* tm, int s) override {
    const PinnedArray<float>& pixels = pinned_[s];
    queue_.GetResultContainer()->SetResults(
        tm->GetStreamFrameNumber(s), std::vector<float>(pixels.data, pixels.data + pixels.size));
    return true;
  }

 private:
  ImageProcessingQueue<float>& queue_;
  std::vector<PinnedArray<float>> pinned_;
};

}  // namespace pinpoint::queue_test
