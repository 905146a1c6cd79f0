// Properties of the emulated device that make device-side bugs visible without a GPU: poisoned
// memory, pitches wider than the row, checked copy directions, asynchronous in-order streams with a
// truthful query, real event times, default-stream ordering in both directions, and error state
// kept per host thread and per stream.

#include "core/DeviceVector.h"
#include "core/Dispatch.h"
#include "core/device/Runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef PINPOINT_DEVICE_CUDA

namespace pinpoint::device {
namespace {

using namespace std::chrono_literals;

// Spins (bounded) until `flag` is set; true when it was.
bool WaitFor(const std::atomic<bool>& flag, std::chrono::milliseconds limit = 5000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

TEST(HostRuntime, FreshAllocationsArePoisoned) {
  void* ptr = nullptr;
  ASSERT_EQ(Malloc(&ptr, 64 * sizeof(float)), kSuccess);
  const float* values = static_cast<const float*>(ptr);
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(std::isnan(values[i]));
  Free(ptr);
}

TEST(HostRuntime, PitchIsWiderThanTheRow) {
  for (size_t widthBytes : {size_t(4), size_t(512), size_t(1000), size_t(4096)}) {
    void* ptr = nullptr;
    size_t pitch = 0;
    ASSERT_EQ(MallocPitch(&ptr, &pitch, widthBytes, 3), kSuccess);
    EXPECT_GT(pitch, widthBytes);
    EXPECT_EQ(pitch % 512, 0u);
    Free(ptr);
  }
}

TEST(HostRuntime, CopiesCheckWhichSideIsDeviceMemory) {
  std::vector<float> host(8, 1.0f);
  void* dev = nullptr;
  ASSERT_EQ(Malloc(&dev, 8 * sizeof(float)), kSuccess);
  EXPECT_EQ(Memcpy(dev, host.data(), 32, CopyKind::HostToDevice), kSuccess);
  EXPECT_EQ(Memcpy(host.data(), dev, 32, CopyKind::HostToDevice), kErrorInvalidValue);
  EXPECT_EQ(Memcpy(dev, host.data(), 33, CopyKind::HostToDevice), kErrorInvalidValue)
      << "copy past the end of the allocation";
  EXPECT_EQ(Memcpy(host.data(), host.data() + 4, 16, CopyKind::DeviceToDevice), kErrorInvalidValue);
  EXPECT_EQ(GetLastError(), kErrorInvalidValue);
  EXPECT_EQ(Free(host.data()), kErrorInvalidValue) << "freeing host memory";
  GetLastError();
  Free(dev);
}

TEST(HostRuntime, StreamsRunConcurrentlyAndInOrder) {
  Stream a, b;
  StreamCreate(&a);
  StreamCreate(&b);
  std::atomic<bool> bRan{false}, aSawB{false};
  std::mutex orderMutex;
  std::vector<int> orderOnA;
  auto append = [&](int value) {
    std::lock_guard<std::mutex> lock(orderMutex);
    orderOnA.push_back(value);
  };
  // The first kernel on A can only finish after B has run: with one executor for both streams,
  // this would time out.
  CUDA_LambdaKernel(1, [&](int) { aSawB = WaitFor(bRan); append(0); }, 0, a);
  for (int k = 1; k <= 20; ++k) CUDA_LambdaKernel(1, [&, k](int) { append(k); }, 0, a);
  CUDA_LambdaKernel(1, [&](int) { bRan = true; }, 0, b);
  StreamSynchronize(a);
  StreamSynchronize(b);
  EXPECT_TRUE(aSawB.load());
  std::vector<int> expected(21);
  for (int k = 0; k <= 20; ++k) expected[k] = k;
  EXPECT_EQ(orderOnA, expected);
  StreamDestroy(a);
  StreamDestroy(b);
}

TEST(HostRuntime, LaunchReturnsAtOnceAndQueryTellsTheTruth) {
  Stream s;
  StreamCreate(&s);
  std::atomic<bool> release{false}, done{false};
  CUDA_LambdaKernel(1, [&](int) { WaitFor(release); done = true; }, 0, s);
  // The kernel is blocked until we release it, so the launch must have returned without running it.
  EXPECT_FALSE(done.load());
  EXPECT_EQ(StreamQuery(s), kErrorNotReady);
  EXPECT_EQ(StreamQuery(s), kErrorNotReady) << "query does not wait";
  release = true;
  StreamSynchronize(s);
  EXPECT_TRUE(done.load());
  EXPECT_EQ(StreamQuery(s), kSuccess);
  StreamDestroy(s);
}

// Counts each device thread of a launch in its own slot, from its block and thread index; an
// index outside the launch's grid or block counts in the last slot.
struct CountThread {
  Dim3 grid, block;
  int* counts;
  void operator()(const GridPosition& p) const {
    const bool inside = p.block.x < grid.x && p.block.y < grid.y && p.block.z < grid.z && p.thread.x < block.x &&
                        p.thread.y < block.y && p.thread.z < block.z;
    const size_t threads = size_t(block.x) * block.y * block.z;
    const size_t blockId = (size_t(p.block.z) * grid.y + p.block.y) * grid.x + p.block.x;
    const size_t threadId = (size_t(p.thread.z) * block.y + p.thread.y) * block.x + p.thread.x;
    const size_t all = threads * grid.x * grid.y * grid.z;
    counts[inside ? blockId * threads + threadId : all] += 1;
  }
};

// Launches run every thread of the grid once with its own block and thread index, whether the
// emulation runs the grid block by block (few thread rows), row by row (many), or in pieces of its
// blocks (fewer blocks than the pool's workers), and in launches whose shapes have odd sides.
TEST(HostRuntime, LaunchesRunEveryThreadOnceWithItsIndices) {
  struct Shape {
    Dim3 grid, block;
  };
  const Shape shapes[] = {
      {{7, 1, 1}, {128, 1, 1}},   // a 1D launch: one row of threads
      {{1, 63, 1}, {1, 1, 1}},    // one thread row short of running row by row
      {{1, 64, 1}, {1, 1, 1}},    // just enough
      {{3, 5, 1}, {16, 16, 1}},   // an image of 48 x 80 threads
      {{2, 1, 3}, {16, 16, 2}},   // planes: rows counted over z as well
      {{5, 2, 7}, {3, 4, 5}},
      {{1, 1, 40}, {16, 16, 2}},  // the ROI copy's shape: blocks along z only
      {{1, 1, 1}, {128, 1, 1}},   // the fits of a frame's spots: one block, run in pieces
      {{2, 1, 1}, {4, 3, 5}},     // few blocks of 3D blocks: pieces across y and z
      {{3, 1, 1}, {17, 1, 1}},    // blocks too small to cut
  };
  Stream s;
  StreamCreate(&s);
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(::testing::Message() << "grid " << shape.grid.x << " x " << shape.grid.y << " x " << shape.grid.z
                                      << ", block " << shape.block.x << " x " << shape.block.y << " x "
                                      << shape.block.z);
    const size_t all = size_t(shape.grid.x) * shape.grid.y * shape.grid.z * shape.block.x * shape.block.y *
                       shape.block.z;
    for (Stream stream : {s, kDefaultStream}) {
      DeviceVector<int> counts(all + 1);
      Memset(counts.ptr(), 0, counts.size() * sizeof(int));
      LaunchGrid(shape.grid, shape.block, 0, stream, CountThread{shape.grid, shape.block, counts.ptr()});
      ASSERT_EQ(GetLastError(), kSuccess);
      ASSERT_EQ(StreamSynchronize(stream), kSuccess);
      const std::vector<int> host = counts.ToHost();
      EXPECT_EQ(host[all], 0) << "threads with an index outside the launch";
      const auto once = std::count(host.begin(), host.end() - 1, 1);
      EXPECT_EQ(size_t(once), all) << (stream ? "created stream" : "default stream");
    }
  }
  StreamDestroy(s);
}

TEST(HostRuntime, EventsTimeTheWorkBetweenThem) {
  Stream s;
  StreamCreate(&s);
  Event start, end;
  EventCreate(&start);
  EventCreate(&end);
  float ms = -1;
  EXPECT_EQ(EventElapsedTime(&ms, start, end), kErrorInvalidResourceHandle) << "never recorded";
  std::atomic<bool> release{false};
  EventRecord(start, s);
  CUDA_LambdaKernel(1, [&](int) { WaitFor(release); std::this_thread::sleep_for(30ms); }, 0, s);
  EventRecord(end, s);
  EXPECT_EQ(EventElapsedTime(&ms, start, end), kErrorNotReady);
  release = true;
  StreamSynchronize(s);
  ASSERT_EQ(EventElapsedTime(&ms, start, end), kSuccess);
  EXPECT_GE(ms, 30.0f);  // a lower bound only: the sleep guarantees it
  GetLastError();
  EventDestroy(start);
  EventDestroy(end);
  StreamDestroy(s);
}

TEST(HostRuntime, DefaultStreamWaitsForOtherStreams) {
  Stream s;
  StreamCreate(&s);
  DeviceVector<int> value(1);
  int* v = value.ptr();
  CUDA_LambdaKernel(1, [=](int) { std::this_thread::sleep_for(20ms); *v = 42; }, 0, s);
  int host = 0;
  // A synchronous copy runs on the default stream, which is ordered after the kernel above.
  Memcpy(&host, v, sizeof(int), CopyKind::DeviceToHost);
  EXPECT_EQ(host, 42);
  StreamDestroy(s);
}

// Records the order in which device work of several streams ran.
class RunOrder {
 public:
  void Add(const char* what) {
    std::lock_guard<std::mutex> lock(mutex_);
    order_.emplace_back(what);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> order_;
};

TEST(HostRuntime, DefaultStreamWorkWaitsForEarlierWorkOnOtherStreams) {
  Stream s;
  StreamCreate(&s);
  DeviceVector<int> value(1);
  int* v = value.ptr();
  RunOrder order;
  std::atomic<bool> release{false}, copied{false};
  CUDA_LambdaKernel(1, [&, v](int) { WaitFor(release); *v = 42; order.Add("stream"); }, 0, s);
  int host = 0;
  std::thread caller([&] {
    // A synchronous copy runs on the default stream: it must not start before the kernel ends.
    Memcpy(&host, v, sizeof(int), CopyKind::DeviceToHost);
    order.Add("default");
    copied = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(copied.load()) << "the default-stream copy did not wait for the other stream";
  release = true;
  caller.join();
  EXPECT_EQ(host, 42);
  EXPECT_EQ(order.Get(), (std::vector<std::string>{"stream", "default"}));
  StreamDestroy(s);
}

TEST(HostRuntime, WorkIssuedWhileDefaultStreamWorkRunsWaitsForIt) {
  Stream s;
  StreamCreate(&s);
  DeviceVector<int> buffer(256);
  int* b = buffer.ptr();
  RunOrder order;
  std::atomic<bool> started{false}, release{false};
  std::thread caller([&] {
    CUDA_LambdaKernel(256, [&, b](int i) {
      started = true;
      WaitFor(release);
      b[i] = 7;
      if (i == 0) order.Add("default");
    });
  });
  ASSERT_TRUE(WaitFor(started));
  // Issued while the default-stream kernel runs: both calls return at once, the work waits.
  MemsetAsync(b, 0, 256 * sizeof(int), s);
  CUDA_LambdaKernel(1, [&](int) { order.Add("stream"); }, 0, s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(StreamQuery(s), kErrorNotReady);
  EXPECT_EQ(StreamQuery(kDefaultStream), kErrorNotReady);
  EXPECT_TRUE(order.Get().empty()) << "the other stream ran during the default-stream kernel";
  release = true;
  caller.join();
  StreamSynchronize(s);
  EXPECT_EQ(order.Get(), (std::vector<std::string>{"default", "stream"}));
  EXPECT_THAT(buffer.ToHost(), ::testing::Each(0)) << "the memset ran before the kernel";
  EXPECT_EQ(GetLastError(), kSuccess);
  StreamDestroy(s);
}

TEST(HostRuntime, AsyncCopiesAreOrderedWithKernelsOnTheirStream) {
  Stream s;
  StreamCreate(&s);
  const int n = 1000;
  std::vector<float> in(n, 2.0f), out(n, 0.0f);
  DeviceVector<float> dev(n);
  float* d = dev.ptr();
  MemcpyAsync(d, in.data(), n * sizeof(float), CopyKind::HostToDevice, s);
  CUDA_LambdaKernel(n, [=](int i) { d[i] *= 3.0f; }, 0, s);
  MemcpyAsync(out.data(), d, n * sizeof(float), CopyKind::DeviceToHost, s);
  StreamSynchronize(s);
  for (float x : out) ASSERT_EQ(x, 6.0f);
  StreamDestroy(s);
}

// ---------------------------------------------------------------------------------------------
// Error state: launch errors per host thread, kernel faults per stream.

// The emulation's kernel fault: a block that throws.
struct Fault {
  void operator()(int) const { throw std::runtime_error("kernel fault"); }
};

// A 2D kernel whose thread at (x, y) faults.
struct FaultAt {
  int x, y;
  void operator()(int px, int py) const {
    if (px == x && py == y) throw std::runtime_error("kernel fault");
  }
};

// Runs `work` on a thread of its own and returns what it returned.
template <typename Work>
Error OnOtherThread(Work work) {
  Error result = kSuccess;
  std::thread thread([&] { result = work(); });
  thread.join();
  return result;
}

struct ThreadFailureCase {
  const char* name;
  // Fails on the calling thread; returns what that thread then learns from the runtime.
  Error (*failAndAsk)(Stream own);
  Error expected;
};

TEST(HostRuntimeErrors, AFailureIsSeenByTheThreadThatCausedItAndNoOther) {
  const ThreadFailureCase cases[] = {
      {"zero-sized launch on the default stream",
       [](Stream) { CUDA_LambdaKernel(0, Fault{}); return GetLastError(); },
       kErrorInvalidConfiguration},
      {"zero-sized launch on a created stream",
       [](Stream own) { CUDA_LambdaKernel(0, Fault{}, 0, own); return GetLastError(); },
       kErrorInvalidConfiguration},
      {"default-stream kernel fault, seen by DeviceSynchronize",
       [](Stream) { CUDA_LambdaKernel(1, Fault{}); return DeviceSynchronize(); },
       kErrorLaunchFailure},
      {"default-stream kernel fault, seen by GetLastError",
       [](Stream) { CUDA_LambdaKernel(1, Fault{}); return GetLastError(); },
       kErrorLaunchFailure},
      {"kernel fault on a created stream, seen by StreamSynchronize",
       [](Stream own) { CUDA_LambdaKernel(1, Fault{}, 0, own); return StreamSynchronize(own); },
       kErrorLaunchFailure},
      {"fault of one pixel of an image-sized 2D kernel, seen by StreamSynchronize",
       [](Stream own) { CUDA_LambdaKernel2D(300, 200, FaultAt{123, 77}, 0, own); return StreamSynchronize(own); },
       kErrorLaunchFailure},
      {"fault of one pixel of an image-sized 2D kernel on the default stream",
       [](Stream) { CUDA_LambdaKernel2D(300, 200, FaultAt{299, 199}); return DeviceSynchronize(); },
       kErrorLaunchFailure},
      {"failed copy", [](Stream) {
         int host[2] = {};
         Memcpy(host, host + 1, sizeof(int), CopyKind::DeviceToDevice);
         return GetLastError();
       },
       kErrorInvalidValue},
  };
  Stream own, other;
  StreamCreate(&own);
  StreamCreate(&other);
  for (const ThreadFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The failing thread keeps going while another one works beside it.
    std::atomic<bool> failed{false};
    Error seenBeside = kSuccess, seenByOther = kSuccess;
    std::thread beside([&] {
      while (!failed.load()) {
        CUDA_LambdaKernel(64, [](int) {}, 0, other);
        const Error query = StreamQuery(other);
        if (query != kSuccess && query != kErrorNotReady) seenBeside = query;
        if (const Error e = GetLastError(); e != kSuccess) seenBeside = e;
      }
      seenByOther = StreamSynchronize(other);
      if (seenByOther == kSuccess) seenByOther = DeviceSynchronize();
      if (seenByOther == kSuccess) seenByOther = GetLastError();
    });
    EXPECT_EQ(OnOtherThread([&] {
                const Error seen = c.failAndAsk(own);
                const Error stale = GetLastError();  // the failure is reported once
                return stale == kSuccess ? seen : stale;
              }),
              c.expected);
    failed = true;
    beside.join();
    EXPECT_EQ(seenBeside, kSuccess);
    EXPECT_EQ(seenByOther, kSuccess);
    EXPECT_EQ(GetLastError(), kSuccess) << "the test's own thread";
    EXPECT_EQ(DeviceSynchronize(), kSuccess);
    EXPECT_EQ(StreamSynchronize(own), kSuccess) << "a stream's fault is reported once";
  }
  StreamDestroy(own);
  StreamDestroy(other);
}

TEST(HostRuntimeErrors, AStreamsFaultIsReportedByItsQueryOnceTheStreamIsDone) {
  Stream s;
  StreamCreate(&s);
  std::atomic<bool> release{false};
  CUDA_LambdaKernel(1, Fault{}, 0, s);
  CUDA_LambdaKernel(1, [&](int) { WaitFor(release); }, 0, s);
  // The fault has happened, but work still runs on the stream: not reported yet.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(StreamQuery(s), kErrorNotReady);
  EXPECT_EQ(GetLastError(), kSuccess) << "\"not ready\" is no error";
  release = true;
  Error status;
  while ((status = StreamQuery(s)) == kErrorNotReady) std::this_thread::yield();
  EXPECT_EQ(status, kErrorLaunchFailure);
  EXPECT_EQ(GetLastError(), kErrorLaunchFailure) << "recorded as the caller's last error";
  EXPECT_EQ(StreamQuery(s), kSuccess) << "reported once";
  EXPECT_EQ(GetLastError(), kSuccess);
  StreamDestroy(s);
}

TEST(HostRuntimeErrors, DeviceDispatchRaisesAKernelFaultAndLeavesNoStaleError) {
  try {
    Kernel1D(300, true, [](int i) {
      if (i == 200) throw std::runtime_error("kernel fault");
    });
    FAIL() << "expected the kernel fault to be raised";
  } catch (const DeviceError& e) {
    EXPECT_EQ(std::string(e.what()), "CUDA error: unspecified launch failure\n");
  }
  EXPECT_EQ(GetLastError(), kSuccess);
  EXPECT_EQ(DeviceSynchronize(), kSuccess);
}

}  // namespace
}  // namespace pinpoint::device

#endif  // !PINPOINT_DEVICE_CUDA
