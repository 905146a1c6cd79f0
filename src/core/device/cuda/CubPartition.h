#pragma once
// Stable partition on a GPU (included by core/device/Partition.h only).
//
// cub::DevicePartition::If keeps the selected items in order but stores the rejected ones in
// reverse order at the back. The partition therefore goes to a staging array in the scratch, and a
// second kernel copies it to `out`, reading the rejected part backwards. Select needs no staging.

#include "core/device/Launch.h"

#include <cub/device/device_partition.cuh>
#include <cub/device/device_select.cuh>

namespace pinpoint::device::detail {

// Restores input order for the rejected items of a cub partition.
struct UnreverseRejected {
  const int* staged;
  const int* numSelected;
  int* out;
  int numItems;
  __device__ void operator()(const GridPosition& pos) const {
    const int i = int(pos.block.x * 256 + pos.thread.x);
    if (i >= numItems) return;
    const int selected = *numSelected;
    out[i] = i < selected ? staged[i] : staged[numItems - 1 - (i - selected)];
  }
};

inline size_t AlignedScratch(size_t bytes) { return (bytes + 255) / 256 * 256; }

template <typename Predicate>
Error StablePartition(PartitionMode mode, void* scratch, size_t& scratchBytes, const int* in,
                      int* out, int* numSelected, int numItems, Predicate pred, Stream stream) {
  const cudaStream_t cudaStream = reinterpret_cast<cudaStream_t>(stream);
  const bool partition = mode == PartitionMode::Partition;
  size_t cubBytes = 0;
  if (numItems > 0) {
    const Error sized =
        partition ? cub::DevicePartition::If(nullptr, cubBytes, in, out, numSelected, numItems,
                                             pred, cudaStream)
                  : cub::DeviceSelect::If(nullptr, cubBytes, in, out, numSelected, numItems, pred,
                                          cudaStream);
    if (sized != kSuccess) return sized;
  }
  const size_t stagingBytes = partition ? AlignedScratch(size_t(numItems) * sizeof(int)) : 0;
  const size_t required = stagingBytes + AlignedScratch(cubBytes > 0 ? cubBytes : 1);
  if (const std::optional<Error> answer = AnswerWithoutPartitioning(
          scratch, scratchBytes, required, in, out, numSelected, numItems, stream))
    return *answer;

  void* cubScratch = static_cast<char*>(scratch) + stagingBytes;
  if (!partition)
    return cub::DeviceSelect::If(cubScratch, cubBytes, in, out, numSelected, numItems, pred,
                                 cudaStream);
  int* staged = static_cast<int*>(scratch);
  const Error error = cub::DevicePartition::If(cubScratch, cubBytes, in, staged, numSelected,
                                               numItems, pred, cudaStream);
  if (error != kSuccess) return error;
  LaunchGrid(Dim3{unsigned((numItems + 255) / 256), 1, 1}, Dim3{256, 1, 1}, 0, stream,
             UnreverseRejected{staged, numSelected, out, numItems});
  return cudaPeekAtLastError();
}

}  // namespace pinpoint::device::detail
