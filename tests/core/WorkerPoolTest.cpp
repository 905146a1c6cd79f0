// The worker pool: a loop without items, and isolation (a thread that waits inside an isolated
// item, on that item's own parallel loop, never starts another item of the enclosing loop, so
// per-item working sets number at most the pool's threads), and serial items (their loops run on
// their own thread, in order, and the pool reports one thread to them).

#include "core/WorkerPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pinpoint {
namespace {

thread_local int itemsOnThisThread = 0;

// Runs outer items, each with an inner loop of short tasks, and returns the most outer items one
// thread had started and not finished at once.
template <typename RunItem>
int DeepestNesting(const RunItem& runItem) {
  std::atomic<int> deepest{0};
  detail::ParallelFor(64, [&](size_t) {
    runItem([&] {
      const int depth = ++itemsOnThisThread;
      int seen = deepest.load();
      while (depth > seen && !deepest.compare_exchange_weak(seen, depth)) {
      }
      std::vector<float> work(256);
      detail::ParallelFor(work.size(), [&](size_t i) {
        float v = float(i);
        for (int k = 0; k < 2000; ++k) v = v * 0.999f + 1.0f;
        work[i] = v;
      });
      --itemsOnThisThread;
    });
  });
  return deepest.load();
}

TEST(WorkerPool, ALoopWithoutItemsCallsNothing) {
  std::atomic<int> calls{0};
  detail::ParallelFor(0, [&](size_t) { ++calls; });
  EXPECT_EQ(calls.load(), 0);
}

TEST(WorkerPool, AnIsolatedItemsWaitingThreadStartsNoOtherItem) {
  const int isolated = DeepestNesting([](const auto& item) { detail::Isolated(item); });
  EXPECT_EQ(isolated, 1);
}

TEST(WorkerPool, ASerialItemRunsItsLoopsOnItsOwnThreadInOrder) {
  const int threads = detail::PoolConcurrency();
  std::vector<int> concurrency(64, 0);
  std::atomic<int> foreign{0}, outOfOrder{0};
  detail::ParallelFor(concurrency.size(), [&](size_t item) {
    detail::Serially([&] {
      concurrency[item] = detail::PoolConcurrency();
      const std::thread::id self = std::this_thread::get_id();
      size_t next = 0;
      detail::ParallelFor(256, [&](size_t i) {
        if (std::this_thread::get_id() != self) ++foreign;
        if (i != next++) ++outOfOrder;
      });
    });
  });
  EXPECT_EQ(foreign.load(), 0);
  EXPECT_EQ(outOfOrder.load(), 0);
  EXPECT_TRUE(std::all_of(concurrency.begin(), concurrency.end(), [](int c) { return c == 1; }));
  // Outside, and after an item that threw, the pool is the pool again.
  EXPECT_THROW(detail::Serially([] { throw std::runtime_error("item failed"); }), std::runtime_error);
  EXPECT_EQ(detail::PoolConcurrency(), threads);
  const int nested = DeepestNesting([](const auto& item) { detail::Serially(item); });
  EXPECT_EQ(nested, 1);
}

}  // namespace
}  // namespace pinpoint
