#pragma once
// Stable partition and select of an int array by a predicate, on a stream.
//
//   PartitionIf: out = the items for which pred(item) holds, in input order, followed by the others,
//                also in input order.
//   SelectIf:    out = only the items for which pred(item) holds, in input order.
//
// Both follow the two-call convention of device-wide primitives: a first call with
// scratch == nullptr only sets scratchBytes (never to zero); the second call, with caller-owned
// device scratch of at least that size, queues the work on `stream` and returns at once. The count
// of selected items is written to device memory (*numSelected), in stream order. `in`, `out` and
// `numSelected` are device memory; `in` and `out` must not overlap.
//
// Argument errors (negative count, null pointers, overlapping arrays, scratch smaller than asked
// for) are returned as kErrorInvalidValue before anything is queued, so nothing is written. A
// predicate is a function object with a PINPOINT_HD `bool operator()(int) const`.

#include "core/HostDevice.h"
#include "core/device/Runtime.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace pinpoint::device {

// Selects the valid entries of index maps, where -1 marks "none".
struct NonNegative {
  PINPOINT_HD bool operator()(int value) const { return value >= 0; }
};

namespace detail {

enum class PartitionMode { Partition, Select };

// Argument checks shared by both implementations (the size query only needs a valid count).
inline Error CheckPartitionArguments(const void* scratch, size_t scratchBytes, size_t required,
                                     const int* in, const int* out, const int* numSelected,
                                     int numItems) {
  if (numItems < 0) return kErrorInvalidValue;
  if (scratch == nullptr) return kSuccess;
  if (scratchBytes < required || numSelected == nullptr) return kErrorInvalidValue;
  if (numItems == 0) return kSuccess;
  if (in == nullptr || out == nullptr) return kErrorInvalidValue;
  const auto inBegin = reinterpret_cast<uintptr_t>(in), outBegin = reinterpret_cast<uintptr_t>(out);
  const uintptr_t bytes = uintptr_t(numItems) * sizeof(int);
  if (inBegin < outBegin + bytes && outBegin < inBegin + bytes) return kErrorInvalidValue;
  return kSuccess;
}

// What both implementations answer before partitioning anything, given the scratch size they
// need: an argument error, the size query (scratch null: scratchBytes = required) or, for no
// items, a zero count. Empty when the call goes on to partition.
inline std::optional<Error> AnswerWithoutPartitioning(void* scratch, size_t& scratchBytes,
                                                      size_t required, const int* in,
                                                      const int* out, int* numSelected,
                                                      int numItems, Stream stream) {
  if (Error error = CheckPartitionArguments(scratch, scratchBytes, required, in, out, numSelected,
                                            numItems))
    return error;
  if (scratch == nullptr) {
    scratchBytes = required;
    return kSuccess;
  }
  if (numItems == 0) return MemsetAsync(numSelected, 0, sizeof(int), stream);
  return std::nullopt;
}

}  // namespace detail
}  // namespace pinpoint::device

#if defined(PINPOINT_DEVICE_CUDA)
#include "core/device/cuda/CubPartition.h"
#else
#include "core/device/host/HostPartition.h"
#endif

namespace pinpoint::device {

template <typename Predicate>
Error PartitionIf(void* scratch, size_t& scratchBytes, const int* in, int* out, int* numSelected,
                  int numItems, Predicate pred, Stream stream) {
  return detail::StablePartition(detail::PartitionMode::Partition, scratch, scratchBytes, in, out,
                                 numSelected, numItems, pred, stream);
}

template <typename Predicate>
Error SelectIf(void* scratch, size_t& scratchBytes, const int* in, int* out, int* numSelected,
               int numItems, Predicate pred, Stream stream) {
  return detail::StablePartition(detail::PartitionMode::Select, scratch, scratchBytes, in, out,
                                 numSelected, numItems, pred, stream);
}

}  // namespace pinpoint::device
