// The choice of the host target (core/HostTarget.h): the best supported one unless the environment
// asks for a lower one, reported by GetHostTarget, and the test override.

#include "core/HostTarget.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace pinpoint {
namespace {

constexpr HostTarget kAll[] = {HostTarget::kBaseline, HostTarget::kX86_64_V3,
                               HostTarget::kX86_64_V4};

HostTarget BestSupported() {
  HostTarget best = HostTarget::kBaseline;
  for (HostTarget t : kAll)
    if (HostTargetSupported(t)) best = t;
  return best;
}

TEST(HostTarget, TheBestSupportedTargetRunsAndTheOverrideTakesOnlySupportedOnes) {
  if (std::getenv("PINPOINT_HOST_TARGET")) GTEST_SKIP() << "PINPOINT_HOST_TARGET is set";
  EXPECT_TRUE(HostTargetSupported(HostTarget::kBaseline));
  EXPECT_EQ(ActiveHostTarget(), BestSupported());
  EXPECT_STREQ(GetHostTarget(), HostTargetName(BestSupported()));
  for (HostTarget t : kAll) {
    SCOPED_TRACE(HostTargetName(t));
    if (HostTargetSupported(t)) {
      SetHostTargetForTesting(t);
      EXPECT_EQ(ActiveHostTarget(), t);
      EXPECT_STREQ(GetHostTarget(), HostTargetName(t));
    } else {
      EXPECT_THROW(SetHostTargetForTesting(t), std::invalid_argument);
    }
  }
  SetHostTargetForTesting(BestSupported());
}

// The environment is read once, at the first use: each case runs in a fresh process.
TEST(HostTargetDeathTest, TheEnvironmentAsksForALowerTargetOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* wanted;
    std::string expected;
  };
  const std::string best = HostTargetName(BestSupported());
  for (const Case& c : {Case{"x86-64", HostTargetName(HostTarget::kBaseline)},
                        Case{"x86-64-v9", best}, Case{"", best},
                        Case{"x86-64-v4", HostTargetSupported(HostTarget::kX86_64_V4)
                                              ? "x86-64-v4"
                                              : best}}) {
    SCOPED_TRACE(c.wanted);
    setenv("PINPOINT_HOST_TARGET", c.wanted, 1);
    EXPECT_EXIT(std::exit(c.expected == GetHostTarget() ? 0 : 1), testing::ExitedWithCode(0), "");
    unsetenv("PINPOINT_HOST_TARGET");
  }
}

}  // namespace
}  // namespace pinpoint
