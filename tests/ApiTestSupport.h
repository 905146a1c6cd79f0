#pragma once
// Helpers of the tests that call the C interface: a fixture that starts each test with no last
// error and fails the test when one is left, and a record filled with bytes that no function
// writes, to show what a call did not write.

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <cstring>

namespace pinpoint::testing {

class NoLastErrorTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearLastError(); }
  void TearDown() override { EXPECT_STREQ(GetLastErrorMessage(), ""); }
};

inline EstimationResult4 GarbageResult() {
  EstimationResult4 r;
  std::memset(&r, 0x5a, sizeof r);
  return r;
}

}  // namespace pinpoint::testing
