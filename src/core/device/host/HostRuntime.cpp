// Device runtime emulated on the CPU.
//
// The emulation is meant to fail where a real device would, so that device-side bugs show up in
// tests on machines without a GPU:
//  - device and page-locked allocations are host memory filled with a NaN poison pattern;
//  - pitched allocations get a pitch strictly larger than the row, so pitch-ignoring code breaks;
//  - copies and memsets check that their device side lies inside a live device allocation and that
//    their host side does not (a wrong copy direction fails with "invalid argument");
//  - every non-default stream is an in-order work queue run by its own worker thread: launches and
//    async copies return at once and StreamQuery tells the truth without blocking;
//  - the default stream is synchronous and ordered against the other streams in both directions,
//    as the legacy default stream is (HostStreams.h); Free and FreeHost synchronise the device as
//    the real runtime does;
//  - kernels run their blocks on the host worker pool; a zero-sized grid or block sets
//    "invalid configuration argument", a block that throws is a kernel fault ("unspecified launch
//    failure"), reported to whoever synchronises or queries the stream it ran on.

#include "core/WorkerPool.h"
#include "core/device/AllocationFaults.h"
#include "core/device/Launch.h"
#include "core/device/Runtime.h"
#include "core/device/host/DeviceRange.h"
#include "core/device/host/HostStreams.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace pinpoint::device {
namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Error state

// As in the real runtime, the last error belongs to the host thread: every call that fails records
// its error there, and GetLastError reads and clears it. Failures inside a running kernel are
// asynchronous and stay where the kernel ran until someone synchronises or queries that stream:
// on a created stream (StreamHandle::failure), or, for the default stream, whose work runs on the
// issuing thread, with that thread (defaultStreamFailure). A real device makes kernel faults sticky
// for the whole context; the emulation reports each one once, to the owner of the stream, so that
// one caller's failure never surfaces in (or is swallowed by) another's calls.
thread_local Error lastError = kSuccess;
thread_local Error defaultStreamFailure = kSuccess;

Error Fail(Error error) {
  lastError = error;
  return error;
}

// Reports (and clears) an asynchronous failure: returned, and recorded as the last error.
Error Report(Error failure) { return failure == kSuccess ? kSuccess : Fail(failure); }

Error TakeDefaultStreamFailure() { return std::exchange(defaultStreamFailure, kSuccess); }

// Called where the failed work ran: on the stream's worker, or on the thread that issued
// default-stream work.
void RecordAsyncFailure(Stream stream, Error failure) {
  if (stream == kDefaultStream)
    defaultStreamFailure = failure;
  else
    stream->failure.store(failure);
}

// ---------------------------------------------------------------------------------------------
// Allocations

// 0x7FC0DEAD is a quiet NaN as a float and a large positive number as an int: code that reads
// memory it never wrote sees garbage, not zeros.
constexpr uint32_t kPoison = 0x7FC0DEADu;

void Poison(void* ptr, size_t bytes) {
  auto* out = static_cast<unsigned char*>(ptr);
  const size_t words = bytes / sizeof kPoison;
  for (size_t i = 0; i < words; ++i) std::memcpy(out + i * sizeof kPoison, &kPoison, sizeof kPoison);
  std::memcpy(out + words * sizeof kPoison, &kPoison, bytes % sizeof kPoison);
}

class AllocationRegistry {
 public:
  void Add(void* ptr, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_[reinterpret_cast<uintptr_t>(ptr)] = bytes;
  }
  bool Remove(void* ptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_.erase(reinterpret_cast<uintptr_t>(ptr)) == 1;
  }
  // True when [ptr, ptr + bytes) lies inside one live allocation.
  bool Contains(const void* ptr, size_t bytes) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto p = reinterpret_cast<uintptr_t>(ptr);
    auto it = blocks_.upper_bound(p);
    if (it == blocks_.begin()) return false;
    --it;
    return p >= it->first && p + bytes <= it->first + it->second;
  }
  // True when any byte of [ptr, ptr + bytes) belongs to a live allocation.
  bool Overlaps(const void* ptr, size_t bytes) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto p = reinterpret_cast<uintptr_t>(ptr);
    auto it = blocks_.lower_bound(p + (bytes ? bytes : 1));
    if (it == blocks_.begin()) return false;
    --it;
    return it->first + it->second > p;
  }

 private:
  mutable std::mutex mutex_;
  std::map<uintptr_t, size_t> blocks_;
};

AllocationRegistry& DeviceBlocks() {
  static AllocationRegistry registry;
  return registry;
}
AllocationRegistry& PinnedBlocks() {
  static AllocationRegistry registry;
  return registry;
}

void* AllocatePoisoned(size_t bytes) {
  void* ptr = std::malloc(bytes ? bytes : 1);
  if (ptr) Poison(ptr, bytes);
  return ptr;
}

// Checks the device and host sides of a transfer of `extent` bytes.
bool ValidTransfer(void* dst, const void* src, size_t dstExtent, size_t srcExtent, CopyKind kind) {
  const AllocationRegistry& dev = DeviceBlocks();
  switch (kind) {
    case CopyKind::HostToDevice:
      return dev.Contains(dst, dstExtent) && !dev.Overlaps(src, srcExtent);
    case CopyKind::DeviceToHost:
      return dev.Contains(src, srcExtent) && !dev.Overlaps(dst, dstExtent);
    case CopyKind::DeviceToDevice:
      return dev.Contains(dst, dstExtent) && dev.Contains(src, srcExtent);
  }
  return false;
}

size_t Extent2D(size_t pitch, size_t widthBytes, size_t height) {
  return height == 0 ? 0 : (height - 1) * pitch + widthBytes;
}

void Copy2D(void* dst, size_t dstPitch, const void* src, size_t srcPitch, size_t widthBytes,
            size_t height) {
  for (size_t row = 0; row < height; ++row)
    std::memcpy(static_cast<char*>(dst) + row * dstPitch,
                static_cast<const char*>(src) + row * srcPitch, widthBytes);
}

void Set2D(void* dst, size_t pitch, int value, size_t widthBytes, size_t height) {
  for (size_t row = 0; row < height; ++row)
    std::memset(static_cast<char*>(dst) + row * pitch, value, widthBytes);
}

}  // namespace

// An event's state lives in a shared block, so a record still queued on a stream stays valid when
// the event is destroyed first.
struct EventHandle {
  enum class State { NotRecorded, Pending, Done };
  struct Shared {
    std::mutex mutex;
    State state = State::NotRecorded;
    uint64_t generation = 0;
    Clock::time_point time;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

using host::Submit;

// ---------------------------------------------------------------------------------------------
// Memory

Error Malloc(void** ptr, size_t bytes) {
  *ptr = nullptr;
  if (detail::Faults().NextFails()) return Fail(kErrorMemoryAllocation);
  void* block = AllocatePoisoned(bytes);
  if (!block) return Fail(kErrorMemoryAllocation);
  DeviceBlocks().Add(block, bytes);
  *ptr = block;
  return kSuccess;
}

// Frees synchronise the device, as the real runtime's do: they wait for all work issued before.
Error Free(void* ptr) {
  if (!ptr) return kSuccess;
  bool known = false;
  Submit(kDefaultStream, [&] { known = DeviceBlocks().Remove(ptr); });
  if (!known) return Fail(kErrorInvalidValue);
  std::free(ptr);
  return kSuccess;
}

Error MallocPitch(void** ptr, size_t* pitch, size_t widthBytes, size_t height) {
  // Strictly larger than the row and a multiple of 512 bytes, as device allocators align rows.
  constexpr size_t kAlign = 512;
  *pitch = (widthBytes / kAlign + 1) * kAlign;
  return Malloc(ptr, *pitch * height);
}

Error MallocHost(void** ptr, size_t bytes) {
  *ptr = AllocatePoisoned(bytes);
  if (!*ptr) return Fail(kErrorMemoryAllocation);
  PinnedBlocks().Add(*ptr, bytes);
  return kSuccess;
}

Error FreeHost(void* ptr) {
  if (!ptr) return kSuccess;
  bool known = false;
  Submit(kDefaultStream, [&] { known = PinnedBlocks().Remove(ptr); });
  if (!known) return Fail(kErrorInvalidValue);
  std::free(ptr);
  return kSuccess;
}

// ---------------------------------------------------------------------------------------------
// Copies and memsets

Error MemcpyAsync(void* dst, const void* src, size_t bytes, CopyKind kind, Stream stream) {
  if (bytes == 0) return kSuccess;
  if (!ValidTransfer(dst, src, bytes, bytes, kind)) return Fail(kErrorInvalidValue);
  Submit(stream, [=] { std::memcpy(dst, src, bytes); });
  return kSuccess;
}

Error Memcpy(void* dst, const void* src, size_t bytes, CopyKind kind) {
  return MemcpyAsync(dst, src, bytes, kind, kDefaultStream);
}

Error Memcpy2DAsync(void* dst, size_t dstPitch, const void* src, size_t srcPitch,
                    size_t widthBytes, size_t height, CopyKind kind, Stream stream) {
  if (widthBytes > dstPitch || widthBytes > srcPitch) return Fail(kErrorInvalidValue);
  if (widthBytes == 0 || height == 0) return kSuccess;
  if (!ValidTransfer(dst, src, Extent2D(dstPitch, widthBytes, height),
                     Extent2D(srcPitch, widthBytes, height), kind))
    return Fail(kErrorInvalidValue);
  Submit(stream, [=] { Copy2D(dst, dstPitch, src, srcPitch, widthBytes, height); });
  return kSuccess;
}

Error Memcpy2D(void* dst, size_t dstPitch, const void* src, size_t srcPitch, size_t widthBytes,
               size_t height, CopyKind kind) {
  return Memcpy2DAsync(dst, dstPitch, src, srcPitch, widthBytes, height, kind, kDefaultStream);
}

Error Memset2DAsync(void* dst, size_t pitch, int value, size_t widthBytes, size_t height,
                    Stream stream) {
  if (widthBytes > pitch) return Fail(kErrorInvalidValue);
  if (widthBytes == 0 || height == 0) return kSuccess;
  if (!DeviceBlocks().Contains(dst, Extent2D(pitch, widthBytes, height)))
    return Fail(kErrorInvalidValue);
  Submit(stream, [=] { Set2D(dst, pitch, value, widthBytes, height); });
  return kSuccess;
}

Error Memset2D(void* dst, size_t pitch, int value, size_t widthBytes, size_t height) {
  return Memset2DAsync(dst, pitch, value, widthBytes, height, kDefaultStream);
}

Error MemsetAsync(void* dst, int value, size_t bytes, Stream stream) {
  return Memset2DAsync(dst, bytes, value, bytes, 1, stream);
}

Error Memset(void* dst, int value, size_t bytes) {
  return MemsetAsync(dst, value, bytes, kDefaultStream);
}

// ---------------------------------------------------------------------------------------------
// Errors

Error GetLastError() {
  const Error error = std::exchange(lastError, kSuccess);
  const Error failure = TakeDefaultStreamFailure();
  return error != kSuccess ? error : failure;
}

const char* ErrorString(Error error) {
  switch (error) {
    case kSuccess: return "no error";
    case kErrorInvalidValue: return "invalid argument";
    case kErrorMemoryAllocation: return "out of memory";
    case kErrorInvalidConfiguration: return "invalid configuration argument";
    case kErrorInvalidResourceHandle: return "invalid resource handle";
    case kErrorNotReady: return "device not ready";
    case kErrorLaunchFailure: return "unspecified launch failure";
    default: return "unrecognized error code";
  }
}

// ---------------------------------------------------------------------------------------------
// Synchronisation and streams

// Waits for all work, but reports only the failures of this thread's default-stream work: those of
// a created stream go to whoever synchronises or queries that stream.
Error DeviceSynchronize() {
  Submit(kDefaultStream, [] {});
  return Report(TakeDefaultStreamFailure());
}

Error StreamCreate(Stream* stream) {
  auto* created = new StreamHandle();
  host::Register(created);
  *stream = created;
  return kSuccess;
}

Error StreamDestroy(Stream stream) {
  if (stream == kDefaultStream || !host::Unregister(stream))
    return Fail(kErrorInvalidResourceHandle);
  delete stream;  // runs what is still queued, then stops the worker
  return kSuccess;
}

// "Not ready" is an answer, not an error: it is not recorded as the last error. A failure is
// reported only once the stream has finished, so that nothing still runs on it when its owner
// reacts.
Error StreamQuery(Stream stream) {
  if (stream == kDefaultStream)
    return host::DefaultStreamBusy() ? kErrorNotReady : Report(TakeDefaultStreamFailure());
  if (!stream->Idle()) return kErrorNotReady;
  return Report(stream->failure.exchange(kSuccess));
}

Error StreamSynchronize(Stream stream) {
  if (stream == kDefaultStream) return DeviceSynchronize();
  stream->WaitCompleted(stream->Issued());
  return Report(stream->failure.exchange(kSuccess));
}

// ---------------------------------------------------------------------------------------------
// Events

Error EventCreate(Event* event) {
  *event = new EventHandle();
  return kSuccess;
}

Error EventDestroy(Event event) {
  delete event;
  return kSuccess;
}

Error EventRecord(Event event, Stream stream) {
  if (!event) return Fail(kErrorInvalidResourceHandle);
  std::shared_ptr<EventHandle::Shared> shared = event->shared;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->state = EventHandle::State::Pending;
    generation = ++shared->generation;
  }
  Submit(stream, [shared, generation] {
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->generation != generation) return;  // recorded again since
    shared->time = Clock::now();
    shared->state = EventHandle::State::Done;
  });
  return kSuccess;
}

Error EventElapsedTime(float* milliseconds, Event start, Event end) {
  if (!start || !end) return Fail(kErrorInvalidResourceHandle);
  Clock::time_point times[2];
  Event events[2] = {start, end};
  for (int i = 0; i < 2; ++i) {
    EventHandle::Shared& shared = *events[i]->shared;
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.state == EventHandle::State::NotRecorded) return Fail(kErrorInvalidResourceHandle);
    if (shared.state == EventHandle::State::Pending) return Fail(kErrorNotReady);
    times[i] = shared.time;
  }
  *milliseconds = std::chrono::duration<float, std::milli>(times[1] - times[0]).count();
  return kSuccess;
}

bool DeviceAvailable() { return true; }

namespace testing {
void FailNextAllocations(int count, int skip) { detail::Faults().Arm(count, skip); }
}  // namespace testing

// ---------------------------------------------------------------------------------------------
// Kernel launches

namespace detail {

bool IsDeviceRange(const void* ptr, size_t bytes) { return DeviceBlocks().Contains(ptr, bytes); }

size_t BlockPieces(size_t blocks, size_t threadsPerBlock) {
  constexpr size_t kMinThreadsPerPiece = 16;
  const size_t tasks = 2 * size_t(std::max(1, pinpoint::detail::PoolConcurrency()));
  if (blocks >= tasks) return 1;
  return std::max<size_t>(1, std::min((tasks + blocks - 1) / blocks, threadsPerBlock / kMinThreadsPerPiece));
}

void LaunchBlocks(Dim3 grid, Dim3 block, Stream stream,
                  std::function<void(const Dim3& blockIndex)> runBlock) {
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0) {
    Fail(kErrorInvalidConfiguration);
    return;
  }
  // A block that throws is the emulation's kernel fault.
  Submit(stream, [grid, stream, runBlock = std::move(runBlock)] {
    const size_t blocks = size_t(grid.x) * grid.y * grid.z;
    std::atomic<bool> faulted{false};
    pinpoint::detail::ParallelFor(blocks, [&](size_t b) {
      Dim3 index{unsigned(b % grid.x), unsigned(b / grid.x % grid.y),
                 unsigned(b / (size_t(grid.x) * grid.y))};
      try {
        runBlock(index);
      } catch (...) {
        faulted.store(true);
      }
    });
    if (faulted.load()) RecordAsyncFailure(stream, kErrorLaunchFailure);
  });
}

void LaunchRows(Dim3 grid, Dim3 block, Stream stream, std::function<void(size_t first, size_t last)> runRows) {
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0) {
    Fail(kErrorInvalidConfiguration);
    return;
  }
  Submit(stream, [grid, block, stream, runRows = std::move(runRows)] {
    const size_t rows = size_t(grid.y) * block.y * grid.z * block.z;
    // A few bands per worker: enough for the pool to even out workers that start late.
    const size_t bands = std::min(rows, size_t(4) * size_t(std::max(1, pinpoint::detail::PoolConcurrency())));
    std::atomic<bool> faulted{false};
    pinpoint::detail::ParallelFor(bands, [&](size_t b) {
      try {
        runRows(rows * b / bands, rows * (b + 1) / bands);
      } catch (...) {
        faulted.store(true);
      }
    });
    if (faulted.load()) RecordAsyncFailure(stream, kErrorLaunchFailure);
  });
}

}  // namespace detail
}  // namespace pinpoint::device
