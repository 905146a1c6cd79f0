#pragma once
// Host half of the per-item dispatch: runs body(i) for i in [0, n) on the TBB worker pool, one task
// per item. An exception thrown by an item is kept; after every item has finished, the exception of
// the lowest failing index is re-raised.

#include <exception>
#include <mutex>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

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
  tbb::parallel_for(
      tbb::blocked_range<int>(0, n, 1),
      [&](const tbb::blocked_range<int>& range) {
        for (int i = range.begin(); i != range.end(); ++i) {
          try {
            body(i);
          } catch (...) {
            failure.Record(i, std::current_exception());
          }
        }
      },
      tbb::simple_partitioner());
  failure.RethrowIfAny();
}

}  // namespace pinpoint::detail
