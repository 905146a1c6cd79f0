#pragma once
// The device runtime layer: exactly the runtime operations the library uses, behind one interface.
//
// Two implementations exist and the build picks one:
//  - host/HostRuntime.cpp emulates a device on the CPU (the default build). Device memory is host
//    memory, non-default streams are in-order work queues with their own worker thread, and the
//    emulation is strict where real devices are: fresh memory is poisoned, pitches exceed the row,
//    copies into or out of memory that is not a device allocation fail, zero-sized launches fail.
//  - cuda/CudaRuntime.cu forwards to the CUDA runtime.
//
// Nothing outside src/core/device/ calls the CUDA runtime or knows which implementation is in use.
// Error codes carry the CUDA runtime's numbering, so both implementations report the same codes.

#include <cstddef>

namespace pinpoint::device {

using Error = int;
constexpr Error kSuccess = 0;
constexpr Error kErrorInvalidValue = 1;
constexpr Error kErrorMemoryAllocation = 2;
constexpr Error kErrorInvalidConfiguration = 9;
constexpr Error kErrorInvalidResourceHandle = 400;
constexpr Error kErrorNotReady = 600;
constexpr Error kErrorLaunchFailure = 719;

// Opaque stream and event handles. The null stream is the default stream: work on it is
// synchronous with respect to the host and ordered after the work of every other stream.
using Stream = struct StreamHandle*;
using Event = struct EventHandle*;
constexpr Stream kDefaultStream = nullptr;

enum class CopyKind { HostToDevice, DeviceToHost, DeviceToDevice };

// Memory.
Error Malloc(void** ptr, size_t bytes);
Error Free(void* ptr);
Error MallocPitch(void** ptr, size_t* pitch, size_t widthBytes, size_t height);
Error MallocHost(void** ptr, size_t bytes);
Error FreeHost(void* ptr);

// Copies and memsets. The plain forms run on the default stream and return when done.
Error Memcpy(void* dst, const void* src, size_t bytes, CopyKind kind);
Error MemcpyAsync(void* dst, const void* src, size_t bytes, CopyKind kind, Stream stream);
Error Memcpy2D(void* dst, size_t dstPitch, const void* src, size_t srcPitch, size_t widthBytes,
               size_t height, CopyKind kind);
Error Memcpy2DAsync(void* dst, size_t dstPitch, const void* src, size_t srcPitch,
                    size_t widthBytes, size_t height, CopyKind kind, Stream stream);
Error Memset(void* dst, int value, size_t bytes);
Error MemsetAsync(void* dst, int value, size_t bytes, Stream stream);
Error Memset2D(void* dst, size_t pitch, int value, size_t widthBytes, size_t height);
Error Memset2DAsync(void* dst, size_t pitch, int value, size_t widthBytes, size_t height,
                    Stream stream);

// Errors. Every failing call records its error as the calling thread's last error; GetLastError
// returns it and resets it to kSuccess. A kernel that faults while it runs fails asynchronously:
// the failure is returned by the next StreamQuery or StreamSynchronize of its stream (and recorded
// as that caller's last error), for the default stream also by DeviceSynchronize and GetLastError
// of the thread that issued the kernel. (A real device also makes such a fault sticky: every later
// call in the process fails. The emulation reports it once, to its stream's owner only.)
Error GetLastError();
const char* ErrorString(Error error);

// Synchronisation and streams. StreamQuery answers kSuccess when all work issued on the stream has
// finished and kErrorNotReady otherwise; it never blocks.
Error DeviceSynchronize();
Error StreamCreate(Stream* stream);
Error StreamDestroy(Stream stream);
Error StreamQuery(Stream stream);
Error StreamSynchronize(Stream stream);

// Events: Record marks a point in a stream; ElapsedTime gives the milliseconds between two
// recorded points once both have been reached.
Error EventCreate(Event* event);
Error EventRecord(Event event, Stream stream);
Error EventElapsedTime(float* milliseconds, Event start, Event end);
Error EventDestroy(Event event);

// True when a device can run work: always for the host emulation; for CUDA when a driver and at
// least one device are present. Device tests skip when this is false.
bool DeviceAvailable();

namespace testing {
// Test hook: after `skip` further successful device allocations (Malloc, MallocPitch), the next
// `count` fail with kErrorMemoryAllocation. FailNextAllocations(0) disarms. Both implementations
// honour it.
void FailNextAllocations(int count, int skip = 0);
}  // namespace testing

}  // namespace pinpoint::device
