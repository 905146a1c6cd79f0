// Throughput of the frame-processing queue itself: frames through upload, calibration-free
// hand-out to the processing streams and one task that queues no device work, so the figure is
// the queue's own cost per frame (host copy, conversion, upload, polling, bookkeeping).
//
// Arguments: frame width (= height) and the number of processing streams. Each iteration pushes
// kFramesPerIteration 16-bit frames as a throttling caller does (pausing 0.1 ms while the queue
// length is at least maxQueueLength) and flushes; "frames/s" is wall-clock. The queue is built from the
// library's C++ classes (the C interface makes only localization queues), so this program links
// the queue's objects, not libpinpoint.so.
#include "queue/ImageProcessingQueue.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using pinpoint::IComputeTask;
using pinpoint::IComputeTaskManager;
using pinpoint::ImageProcessingQueue;
using pinpoint::ImageProcessingQueueBase;

constexpr int kFramesPerIteration = 1000;
constexpr int kMaxQueueLength = 20;

// Queues nothing; counts the frames it finished, so the benchmark can check that all of them ran.
class NoOpTask : public IComputeTask {
 public:
  bool Execute(IComputeTaskManager*, int) override { return true; }
  bool Finish(IComputeTaskManager*, int) override {
    finished.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  const char* GetName() override { return "no-op"; }
  std::atomic<int> finished{0};
};

void QueueThroughput(benchmark::State& state) {
  const int size = int(state.range(0));
  const int numStreams = int(state.range(1));
  ImageProcessingQueue<int> queue(
      ImageQueueConfig(size, size, kMaxQueueLength, 1, numStreams));
  auto* task = new NoOpTask;
  queue.AddTask(task);
  queue.Start();

  std::vector<uint16_t> pixels(size_t(size) * size);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint16_t(100 + i % 1000);
  int frame = 0;
  for (auto _ : state) {
    for (int n = 0; n < kFramesPerIteration; ++n) {
      while (queue.GetQueueLength(nullptr) >= kMaxQueueLength)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      queue.PushFrame(frame++, pixels.data(), FramePixel_U16);
    }
    queue.Flush();
  }
  queue.Stop();

  const std::string error = queue.GetLastError();
  if (!error.empty()) {
    state.SkipWithError(("queue: " + error).c_str());
  } else if (task->finished.load() != frame) {
    state.SkipWithError(("only " + std::to_string(task->finished.load()) + " of " +
                         std::to_string(frame) + " frames were processed")
                            .c_str());
  }
  state.counters["frames/s"] = benchmark::Counter(double(frame), benchmark::Counter::kIsRate);
  state.counters["MB/s"] = benchmark::Counter(double(frame) * double(pixels.size()) * 2 / 1e6,
                                              benchmark::Counter::kIsRate);
}

BENCHMARK(QueueThroughput)
    ->ArgNames({"size", "streams"})
    ->Args({64, 1})
    ->Args({64, 4})
    ->Args({512, 1})
    ->Args({512, 4})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
