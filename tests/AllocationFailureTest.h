#pragma once
// Forced device allocation failures inside calls of the C interface (or guarded C++ calls): each
// call is run with its first, then its second, ... device allocation failing until it needs no
// more. Every failure must surface as the allocation error, as the calling thread's last error,
// leave no stale runtime error behind, and be followed by a working call.

#include "core/device/Runtime.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace pinpoint::testing {

struct DeviceCall {
  const char* name;
  std::function<void()> run;
};

inline void ExpectEveryAllocationCanFailCleanly(const std::vector<DeviceCall>& calls) {
  const std::regex allocationError(R"(DeviceVector<.+> Init \d+ elements failed)");
  for (const DeviceCall& call : calls) {
    SCOPED_TRACE(call.name);
    int failures = 0;
    for (int skip = 0;; ++skip) {
      ClearLastError();
      device::testing::FailNextAllocations(1, skip);
      call.run();
      device::testing::FailNextAllocations(0);
      const std::string error = GetLastErrorMessage();
      if (error.empty()) break;
      EXPECT_TRUE(std::regex_match(error, allocationError)) << error;
      ++failures;
      ASSERT_LT(skip, 20) << "a call of this size makes a handful of allocations";
    }
    EXPECT_GE(failures, 2) << "inputs and outputs are allocated separately";
    EXPECT_EQ(device::GetLastError(), device::kSuccess) << "no stale error is left behind";
  }
}

}  // namespace pinpoint::testing
