#pragma once
// Test hook shared by both runtime implementations: makes chosen device allocations fail.

#include <atomic>

namespace pinpoint::device::detail {

class AllocationFaults {
 public:
  // After `skip` further successful allocations, the next `count` allocations fail.
  void Arm(int count, int skip) {
    skip_.store(skip);
    count_.store(count);
  }
  // Called by every device allocation: true when this one must fail.
  bool NextFails() {
    if (count_.load() <= 0) return false;
    if (skip_.load() > 0 && skip_.fetch_sub(1) > 0) return false;
    return count_.fetch_sub(1) > 0;
  }

 private:
  std::atomic<int> count_{0};
  std::atomic<int> skip_{0};
};

inline AllocationFaults& Faults() {
  static AllocationFaults faults;
  return faults;
}

}  // namespace pinpoint::device::detail
