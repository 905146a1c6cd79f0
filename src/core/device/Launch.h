#pragma once
// Kernel launch: runs a grid of thread blocks on a stream.
//
// A kernel is a function object `f` called as f(GridPosition, args...) once per device thread. Under
// nvcc this becomes a real __global__ launch; in the host build the runtime runs the grid's blocks on
// the worker pool (threads of one block run one after another, so kernels must not rely on
// intra-block synchronisation - none in this library does).
//
// Like the CUDA runtime, LaunchGrid reports configuration errors (a zero-sized grid or block) only
// through the last-error state (GetLastError); it throws nothing. A launch failed by the test hook
// of LaunchFaults.h goes out with an empty block, which both runtimes refuse in that way.

#include "core/HostDevice.h"
#include "core/device/LaunchFaults.h"
#include "core/device/Runtime.h"

#include <cstddef>

#if defined(PINPOINT_DEVICE_CUDA) && defined(__CUDACC__)
#include <cuda_runtime.h>
#elif defined(PINPOINT_DEVICE_CUDA)
#error "device launches must be compiled by nvcc in the cuda build: give this file the .cu suffix"
#else
#include <functional>
#endif

namespace pinpoint::device {

struct Dim3 {
  unsigned x = 1, y = 1, z = 1;
};

// Where a thread sits in its grid: its block's index and its index within the block.
struct GridPosition {
  Dim3 block;
  Dim3 thread;
};

#if defined(PINPOINT_DEVICE_CUDA)

template <class F, class... A>
__global__ void GridKernel(F f, A... args) {
  f(GridPosition{{blockIdx.x, blockIdx.y, blockIdx.z}, {threadIdx.x, threadIdx.y, threadIdx.z}},
    args...);
}

template <class F, class... A>
void LaunchGrid(Dim3 grid, Dim3 block, size_t sharedBytes, Stream stream, const F& f, A... args) {
  if (detail::NextLaunchFails()) block = Dim3{0, 0, 0};
  GridKernel<<<dim3(grid.x, grid.y, grid.z), dim3(block.x, block.y, block.z), sharedBytes,
               reinterpret_cast<cudaStream_t>(stream)>>>(f, args...);
}

#else

namespace detail {
// Runs runBlock(blockIndex) for every block of the grid on the given stream (host runtime).
void LaunchBlocks(Dim3 grid, Dim3 block, Stream stream,
                  std::function<void(const Dim3& blockIndex)> runBlock);
// Runs runRows(first, last) over all rows of the grid's threads on the given stream, in bands of
// consecutive rows spread over the worker pool (host runtime). Row r is the threads of all blocks
// along x at thread row y = r mod (grid.y * block.y) of thread plane z = r / (grid.y * block.y).
void LaunchRows(Dim3 grid, Dim3 block, Stream stream,
                std::function<void(size_t first, size_t last)> runRows);
// Grids of at least this many thread rows run row by row.
constexpr size_t kRowOrderMinRows = 64;
// Into how many pieces of consecutive threads each block of a grid of `blocks` blocks of
// `threadsPerBlock` threads is cut (host runtime): 1 when the blocks alone give every worker of
// the pool some, more for a grid of few blocks, never pieces of fewer than 16 threads.
size_t BlockPieces(size_t blocks, size_t threadsPerBlock);
}  // namespace detail

// A grid of many thread rows (an image's pixels, say) runs row by row: the threads of a row of
// blocks one after another along x, a band of rows on one worker. Its memory is then read and
// written in the order it lies in, where a block of 16 x 16 threads reads 16 pieces of 64 bytes
// from rows a pitch apart, and the pool takes a few bands per worker instead of a task per block.
// Blocks have no order on a device, and no kernel here relies on running a block's threads
// together, so either order runs the same kernel. Grids of few rows (the 1D launches) run block
// by block, and a grid of fewer blocks than the pool has workers in pieces of its blocks.
template <class F, class... A>
void LaunchGrid(Dim3 grid, Dim3 block, size_t /*sharedBytes*/, Stream stream, const F& f,
                A... args) {
  if (detail::NextLaunchFails()) block = Dim3{0, 0, 0};
  const size_t rowsY = size_t(grid.y) * block.y;
  if (rowsY * grid.z * block.z >= detail::kRowOrderMinRows) {
    detail::LaunchRows(grid, block, stream, [f, grid, block, rowsY, args...](size_t first, size_t last) {
      GridPosition pos;
      for (size_t r = first; r < last; ++r) {
        const unsigned y = unsigned(r % rowsY), z = unsigned(r / rowsY);
        pos.block.y = y / block.y;
        pos.thread.y = y % block.y;
        pos.block.z = z / block.z;
        pos.thread.z = z % block.z;
        for (pos.block.x = 0; pos.block.x < grid.x; ++pos.block.x)
          for (pos.thread.x = 0; pos.thread.x < block.x; ++pos.thread.x) f(pos, args...);
      }
    });
    return;
  }
  // A grid of few blocks (the fits of one frame's spots: one block of 128 threads) would run on as
  // few workers: its blocks are cut into pieces of consecutive threads instead, each a task of its
  // own, in the order the threads of a block run here (x fastest).
  const size_t blocks = size_t(grid.x) * grid.y * grid.z, threads = size_t(block.x) * block.y * block.z;
  const size_t pieces = blocks == 0 || threads == 0 ? 1 : detail::BlockPieces(blocks, threads);
  if (pieces > 1) {
    detail::LaunchBlocks(Dim3{unsigned(blocks * pieces), 1, 1}, block, stream,
                         [f, grid, block, threads, pieces, args...](const Dim3& task) {
                           const size_t b = task.x / pieces, piece = task.x % pieces;
                           GridPosition pos;
                           pos.block = Dim3{unsigned(b % grid.x), unsigned(b / grid.x % grid.y),
                                            unsigned(b / (size_t(grid.x) * grid.y))};
                           for (size_t t = threads * piece / pieces, end = threads * (piece + 1) / pieces; t < end; ++t) {
                             pos.thread = Dim3{unsigned(t % block.x), unsigned(t / block.x % block.y),
                                               unsigned(t / (size_t(block.x) * block.y))};
                             f(pos, args...);
                           }
                         });
    return;
  }
  detail::LaunchBlocks(grid, block, stream, [f, block, args...](const Dim3& blockIndex) {
    GridPosition pos{blockIndex, {}};
    for (pos.thread.z = 0; pos.thread.z < block.z; ++pos.thread.z)
      for (pos.thread.y = 0; pos.thread.y < block.y; ++pos.thread.y)
        for (pos.thread.x = 0; pos.thread.x < block.x; ++pos.thread.x) f(pos, args...);
  });
}

#endif

}  // namespace pinpoint::device
