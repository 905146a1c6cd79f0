#pragma once
// The host worker pool behind Kernel1D's host path and the emulated device's kernel blocks.
//
// ParallelFor(n, f) calls f(i) for every i in [0, n) concurrently, one task per item, and returns
// when all have finished. f must not throw. PoolConcurrency() is the number of threads that run
// the items at most: work worth splitting only across threads asks it how many parts to make.
// Isolated(f) keeps a thread that waits inside f to f's own work. Serially(f) runs the
// ParallelFor loops that f starts on the calling thread, as plain loops, and PoolConcurrency()
// answers 1 inside it: for an item that runs beside enough others to keep every thread busy,
// splitting its own loops only adds hand-offs (and work that the parts repeat at their seams). Normally the items run on
// oneTBB's shared pool. Under ThreadSanitizer they run on plain threads instead: oneTBB's
// scheduler is not instrumented, and its hand-offs would be reported as races in the code that
// runs on it.

#include <cstddef>

#if defined(__SANITIZE_THREAD__)
#define PINPOINT_PLAIN_THREAD_POOL 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PINPOINT_PLAIN_THREAD_POOL 1
#endif
#endif

#if defined(PINPOINT_PLAIN_THREAD_POOL)
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>
#else
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#endif

namespace pinpoint::detail {

// Whether this thread runs inside Serially. One flag for the whole library (defined in
// WorkerPool.cpp): the host-kernel units of every target read the flag the caller set.
bool& SerialOnThisThread();

template <typename F>
void ParallelFor(size_t n, const F& f) {
  if (SerialOnThisThread()) {
    for (size_t i = 0; i < n; ++i) f(i);
    return;
  }
#if defined(PINPOINT_PLAIN_THREAD_POOL)
  if (n == 0) return;  // (the helper count below would wrap around)
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) f(i);
  };
  const size_t helpers = std::min<size_t>(n, std::max(2u, std::thread::hardware_concurrency())) - 1;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
#else
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, n, 1),
      [&](const tbb::blocked_range<size_t>& range) {
        for (size_t i = range.begin(); i != range.end(); ++i) f(i);
      },
      tbb::simple_partitioner());
#endif
}

inline int PoolConcurrency() {
  if (SerialOnThisThread()) return 1;
#if defined(PINPOINT_PLAIN_THREAD_POOL)
  return int(std::max(2u, std::thread::hardware_concurrency()));
#else
  return int(std::min<size_t>(
      size_t(tbb::this_task_arena::max_concurrency()),
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism)));
#endif
}

// Runs f() so that a pool thread waiting inside it (on a ParallelFor that f starts) runs only
// work that f started, never other items of an enclosing ParallelFor. Items that hold a large
// working set while they run then number at most the pool's threads at a time. Plain threads
// never take other work while they wait, so there f() just runs.
template <typename F>
void Isolated(const F& f) {
#if defined(PINPOINT_PLAIN_THREAD_POOL)
  f();
#else
  tbb::this_task_arena::isolate(f);
#endif
}

template <typename F>
void Serially(const F& f) {
  struct Restore {
    bool was;
    ~Restore() { SerialOnThisThread() = was; }
  } restore{SerialOnThisThread()};
  SerialOnThisThread() = true;
  f();
}

}  // namespace pinpoint::detail
