#pragma once
// Stable partition on the emulated device (included by core/device/Partition.h only).
//
// The input is cut into chunks. One kernel, queued on the stream like any other launch, counts the
// selected items of every chunk in parallel, turns the counts into output offsets (a prefix sum in
// the caller's scratch) and then scatters every chunk in parallel: selected items from their
// chunk's offset at the front, the others from their offset behind the last selected item.

#include "core/WorkerPool.h"
#include "core/device/Launch.h"

#include <algorithm>

namespace pinpoint::device::detail {

constexpr int kPartitionChunk = 4096;

inline size_t PartitionChunks(int numItems) {
  return numItems <= 0 ? 0 : (size_t(numItems) + kPartitionChunk - 1) / kPartitionChunk;
}

template <typename Predicate>
Error StablePartition(PartitionMode mode, void* scratch, size_t& scratchBytes, const int* in,
                      int* out, int* numSelected, int numItems, Predicate pred, Stream stream) {
  const size_t chunks = PartitionChunks(numItems);
  // One selected count per chunk and one more for the total, so the size is never zero.
  const size_t required = (chunks + 1) * sizeof(int);
  if (const std::optional<Error> answer = AnswerWithoutPartitioning(
          scratch, scratchBytes, required, in, out, numSelected, numItems, stream))
    return *answer;

  int* offsets = static_cast<int*>(scratch);
  auto run = [=](const GridPosition&) {
    auto chunkRange = [numItems](size_t c, int& begin, int& end) {
      begin = int(c * kPartitionChunk);
      end = std::min(numItems, begin + kPartitionChunk);
    };
    pinpoint::detail::ParallelFor(chunks, [&](size_t c) {
      int begin, end;
      chunkRange(c, begin, end);
      offsets[c] = int(std::count_if(in + begin, in + end, pred));
    });
    int total = 0;
    for (size_t c = 0; c < chunks; ++c) {
      const int count = offsets[c];
      offsets[c] = total;
      total += count;
    }
    offsets[chunks] = total;
    pinpoint::detail::ParallelFor(chunks, [&](size_t c) {
      int begin, end;
      chunkRange(c, begin, end);
      int selected = offsets[c];
      int rejected = total + (begin - offsets[c]);  // items before this chunk that were rejected
      for (int i = begin; i < end; ++i) {
        if (pred(in[i]))
          out[selected++] = in[i];
        else if (mode == PartitionMode::Partition)
          out[rejected++] = in[i];
      }
    });
    *numSelected = total;
  };
  LaunchGrid(Dim3{}, Dim3{}, 0, stream, run);
  return kSuccess;
}

}  // namespace pinpoint::device::detail
