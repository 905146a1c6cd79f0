#pragma once
// Per-item dispatch: a body written once (PINPOINT_HD) runs over an index range on host threads or
// as a device kernel.
//
//   Kernel1D(n, cuda, body, arrays...)       body(int i, pointers...)
//   Kernel2D(nx, ny, cuda, body, arrays...)  body(int x, int y, pointers...)
//   CUDA_LambdaKernel(n, body, sharedBytes, stream)            body(int i), blocks of 128
//   CUDA_LambdaKernel2D(nx, ny, body, sharedBytes, stream)     body(int x, int y), 16 x 16 blocks
//   CUDA_LambdaKernel3D(nx, ny, nz, body, sharedBytes, stream) body(x, y, z), 16 x 16 x 2 blocks
//
// Kernel1D/2D block until all items are done. On the host they pass the arrays' own pointers; on
// the device they pass device copies (DeviceArgCopy.h), launch on the default stream, wait for
// the device, check the launch and the kernel's run, and copy writable arrays back. An empty range does nothing on either
// path. The CUDA_LambdaKernel* launches are asynchronous on their stream and check nothing; files
// that call them (or Kernel1D/2D) carry the .cu suffix.

#include "core/ArgumentChecks.h"
#include "core/DeviceArgCopy.h"
#include "core/DeviceError.h"
#include "core/HostDevice.h"
#include "core/HostDispatch.h"
#include "core/ParamArray.h"
#include "core/device/Launch.h"
#include "core/device/Runtime.h"


namespace pinpoint {

namespace detail {

inline unsigned BlocksFor(int n, int blockSize) { return unsigned((n + blockSize - 1) / blockSize); }

template <typename Body>
struct Thread1D {
  int n;
  Body body;
  template <typename... P>
  PINPOINT_HD void operator()(const device::GridPosition& pos, P... ptrs) const {
    int i = int(pos.block.x * 128 + pos.thread.x);
    if (i < n) body(i, ptrs...);
  }
};

template <typename Body>
struct Thread2D {
  int nx, ny;
  Body body;
  template <typename... P>
  PINPOINT_HD void operator()(const device::GridPosition& pos, P... ptrs) const {
    int x = int(pos.block.x * 16 + pos.thread.x);
    int y = int(pos.block.y * 16 + pos.thread.y);
    if (x < nx && y < ny) body(x, y, ptrs...);
  }
};

template <typename Body>
struct Thread3D {
  int nx, ny, nz;
  Body body;
  PINPOINT_HD void operator()(const device::GridPosition& pos) const {
    int x = int(pos.block.x * 16 + pos.thread.x);
    int y = int(pos.block.y * 16 + pos.thread.y);
    int z = int(pos.block.z * 2 + pos.thread.z);
    if (x < nx && y < ny && z < nz) body(x, y, z);
  }
};

// Device dispatch on the default stream with argument copies, as described above.
template <typename Thread, typename... Arrays>
void DeviceDispatch(device::Dim3 grid, device::Dim3 block, const Thread& thread,
                    const Arrays&... arrays) {
  DeviceArgCopies<Arrays...> copies(arrays...);
  copies.Apply([&](auto... ptrs) {
    device::LaunchGrid(grid, block, 0, device::kDefaultStream, thread, ptrs...);
  });
  // One check after the wait catches both a bad launch and a kernel that faulted while it ran.
  device::DeviceSynchronize();
  CheckCUDAError(device::GetLastError());
  // `copies` goes out of scope here (also when the check throws): writable arrays come back.
}

}  // namespace detail

template <typename Body, typename... Arrays>
void Kernel1D(int n, bool cuda, Body body, const Arrays&... arrays) {
  RequireNotNegative(n, "Kernel1D item count");
  if (n == 0) return;
  if (!cuda) {
    detail::HostParallelFor(n, [&](int i) { body(i, arrays.data...); });
    return;
  }
  detail::DeviceDispatch(device::Dim3{detail::BlocksFor(n, 128), 1, 1}, device::Dim3{128, 1, 1},
                         detail::Thread1D<Body>{n, body}, arrays...);
}

template <typename Body, typename... Arrays>
void Kernel2D(int nx, int ny, bool cuda, Body body, const Arrays&... arrays) {
  RequireNotNegative(nx, "Kernel2D item count nx");
  RequireNotNegative(ny, "Kernel2D item count ny");
  if (nx == 0 || ny == 0) return;
  if (!cuda) {
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) body(x, y, arrays.data...);
    return;
  }
  detail::DeviceDispatch(device::Dim3{detail::BlocksFor(nx, 16), detail::BlocksFor(ny, 16), 1},
                         device::Dim3{16, 16, 1}, detail::Thread2D<Body>{nx, ny, body}, arrays...);
}

template <typename Body>
void CUDA_LambdaKernel(int n, const Body& body, size_t sharedBytes = 0,
                       device::Stream stream = device::kDefaultStream) {
  device::LaunchGrid(device::Dim3{detail::BlocksFor(n, 128), 1, 1}, device::Dim3{128, 1, 1},
                     sharedBytes, stream, detail::Thread1D<Body>{n, body});
}

template <typename Body>
void CUDA_LambdaKernel2D(int nx, int ny, const Body& body, size_t sharedBytes = 0,
                         device::Stream stream = device::kDefaultStream) {
  device::LaunchGrid(device::Dim3{detail::BlocksFor(nx, 16), detail::BlocksFor(ny, 16), 1},
                     device::Dim3{16, 16, 1}, sharedBytes, stream,
                     detail::Thread2D<Body>{nx, ny, body});
}

template <typename Body>
void CUDA_LambdaKernel3D(int nx, int ny, int nz, const Body& body, size_t sharedBytes = 0,
                         device::Stream stream = device::kDefaultStream) {
  device::LaunchGrid(
      device::Dim3{detail::BlocksFor(nx, 16), detail::BlocksFor(ny, 16), detail::BlocksFor(nz, 2)},
      device::Dim3{16, 16, 2}, sharedBytes, stream, detail::Thread3D<Body>{nx, ny, nz, body});
}

// Launches a do-nothing kernel over one item on `stream` (prepares a new stream); errors ignored.
void EmptyKernel(device::Stream stream);

}  // namespace pinpoint
