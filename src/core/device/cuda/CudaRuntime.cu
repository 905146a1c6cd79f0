// Device runtime on a GPU: thin forwarding to the CUDA runtime.

#include "core/device/AllocationFaults.h"
#include "core/device/Runtime.h"

#include <cuda_runtime.h>


namespace pinpoint::device {
namespace {

cudaMemcpyKind ToCuda(CopyKind kind) {
  switch (kind) {
    case CopyKind::HostToDevice: return cudaMemcpyHostToDevice;
    case CopyKind::DeviceToHost: return cudaMemcpyDeviceToHost;
    case CopyKind::DeviceToDevice: return cudaMemcpyDeviceToDevice;
  }
  return cudaMemcpyDefault;
}

cudaStream_t ToCuda(Stream stream) { return reinterpret_cast<cudaStream_t>(stream); }
cudaEvent_t ToCuda(Event event) { return reinterpret_cast<cudaEvent_t>(event); }

}  // namespace

Error Malloc(void** ptr, size_t bytes) {
  if (detail::Faults().NextFails()) {
    *ptr = nullptr;
    return kErrorMemoryAllocation;
  }
  return cudaMalloc(ptr, bytes);
}

Error Free(void* ptr) { return ptr ? cudaFree(ptr) : kSuccess; }

Error MallocPitch(void** ptr, size_t* pitch, size_t widthBytes, size_t height) {
  if (detail::Faults().NextFails()) {
    *ptr = nullptr;
    *pitch = 0;
    return kErrorMemoryAllocation;
  }
  return cudaMallocPitch(ptr, pitch, widthBytes, height);
}

Error MallocHost(void** ptr, size_t bytes) { return cudaMallocHost(ptr, bytes); }
Error FreeHost(void* ptr) { return ptr ? cudaFreeHost(ptr) : kSuccess; }

Error Memcpy(void* dst, const void* src, size_t bytes, CopyKind kind) {
  return cudaMemcpy(dst, src, bytes, ToCuda(kind));
}

Error MemcpyAsync(void* dst, const void* src, size_t bytes, CopyKind kind, Stream stream) {
  return cudaMemcpyAsync(dst, src, bytes, ToCuda(kind), ToCuda(stream));
}

Error Memcpy2D(void* dst, size_t dstPitch, const void* src, size_t srcPitch, size_t widthBytes,
               size_t height, CopyKind kind) {
  return cudaMemcpy2D(dst, dstPitch, src, srcPitch, widthBytes, height, ToCuda(kind));
}

Error Memcpy2DAsync(void* dst, size_t dstPitch, const void* src, size_t srcPitch,
                    size_t widthBytes, size_t height, CopyKind kind, Stream stream) {
  return cudaMemcpy2DAsync(dst, dstPitch, src, srcPitch, widthBytes, height, ToCuda(kind),
                           ToCuda(stream));
}

Error Memset(void* dst, int value, size_t bytes) { return cudaMemset(dst, value, bytes); }

Error MemsetAsync(void* dst, int value, size_t bytes, Stream stream) {
  return cudaMemsetAsync(dst, value, bytes, ToCuda(stream));
}

Error Memset2D(void* dst, size_t pitch, int value, size_t widthBytes, size_t height) {
  return cudaMemset2D(dst, pitch, value, widthBytes, height);
}

Error Memset2DAsync(void* dst, size_t pitch, int value, size_t widthBytes, size_t height,
                    Stream stream) {
  return cudaMemset2DAsync(dst, pitch, value, widthBytes, height, ToCuda(stream));
}

Error GetLastError() { return cudaGetLastError(); }

const char* ErrorString(Error error) { return cudaGetErrorString(static_cast<cudaError_t>(error)); }

Error DeviceSynchronize() { return cudaDeviceSynchronize(); }

Error StreamCreate(Stream* stream) {
  cudaStream_t created = nullptr;
  Error error = cudaStreamCreate(&created);
  *stream = reinterpret_cast<Stream>(created);
  return error;
}

Error StreamDestroy(Stream stream) { return cudaStreamDestroy(ToCuda(stream)); }
Error StreamQuery(Stream stream) { return cudaStreamQuery(ToCuda(stream)); }
Error StreamSynchronize(Stream stream) { return cudaStreamSynchronize(ToCuda(stream)); }

Error EventCreate(Event* event) {
  cudaEvent_t created = nullptr;
  Error error = cudaEventCreate(&created);
  *event = reinterpret_cast<Event>(created);
  return error;
}

Error EventRecord(Event event, Stream stream) { return cudaEventRecord(ToCuda(event), ToCuda(stream)); }

Error EventElapsedTime(float* milliseconds, Event start, Event end) {
  return cudaEventElapsedTime(milliseconds, ToCuda(start), ToCuda(end));
}

Error EventDestroy(Event event) { return cudaEventDestroy(ToCuda(event)); }

bool DeviceAvailable() {
  int count = 0;
  if (cudaGetDeviceCount(&count) != cudaSuccess) {
    cudaGetLastError();  // no driver: clear the error so it does not surface later
    return false;
  }
  return count > 0;
}

namespace testing {
void FailNextAllocations(int count, int skip) { detail::Faults().Arm(count, skip); }
}  // namespace testing

}  // namespace pinpoint::device
