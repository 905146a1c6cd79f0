#pragma once
// Host half of the per-item dispatch: runs body(i) for i in [0, n) on the worker pool, one task per
// item. An exception thrown by an item is kept; after every item has finished, the exception of
// the lowest failing index is re-raised.

#include "core/WorkerPool.h"

#include <exception>
#include <mutex>

namespace pinpoint::detail {

class LowestFailure {
 public:
  void Record(int index, std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_ || index < index_) {
      index_ = index;
      error_ = error;
    }
  }
  void RethrowIfAny() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::mutex mutex_;
  int index_ = 0;
  std::exception_ptr error_;
};

template <typename Body>
void HostParallelFor(int n, const Body& body) {
  LowestFailure failure;
  ParallelFor(size_t(n), [&](size_t item) {
    const int i = int(item);
    try {
      body(i);
    } catch (...) {
      failure.Record(i, std::current_exception());
    }
  });
  failure.RethrowIfAny();
}

}  // namespace pinpoint::detail
