// The C boundary: an exception inside an export becomes the calling thread's last error.

#include "api/Guard.h"
#include "core/DeviceError.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace pinpoint::api {
namespace {

std::vector<std::string> printed;
void CollectText(const char* text) { printed.emplace_back(text); }

TEST(CBoundary, ThrowingBodyReturnsNeutralValueAndRecordsTheMessage) {
  printed.clear();
  ClearLastError();
  SetDebugPrintCallback(CollectText);
  int result = Guarded("PSF_ThetaSize", -1, []() -> int { throw DeviceError("boom"); });
  void* handle = Guarded("Gauss_CreatePSF_XYI", static_cast<void*>(&result),
                         []() -> void* { throw std::bad_alloc(); });
  bool ran = false;
  Guarded("ctypes_test", [&] { ran = true; });
  SetDebugPrintCallback(nullptr);

  EXPECT_EQ(result, -1);
  EXPECT_EQ(handle, &result);
  EXPECT_TRUE(ran);
  EXPECT_STREQ(GetLastErrorMessage(), std::bad_alloc().what()) << "the latest failure is kept";
  EXPECT_EQ(printed, (std::vector<std::string>{"PSF_ThetaSize: boom\n",
                                                std::string("Gauss_CreatePSF_XYI: ") + std::bad_alloc().what() + "\n"}));
  ClearLastError();
  EXPECT_STREQ(GetLastErrorMessage(), "");
}

TEST(CBoundary, LastErrorBelongsToTheCallingThread) {
  ClearLastError();
  Guarded("Fn", [] { throw std::runtime_error("CUDA error: out of memory\n"); });
  std::string seenElsewhere = "unset";
  std::thread([&] { seenElsewhere = GetLastErrorMessage(); }).join();
  EXPECT_EQ(seenElsewhere, "");
  EXPECT_STREQ(GetLastErrorMessage(), "CUDA error: out of memory\n");
  ClearLastError();
}

TEST(CBoundary, NonStandardExceptionsAreCaughtToo) {
  ClearLastError();
  EXPECT_EQ(Guarded("Fn", 0, []() -> int { throw 42; }), 0);
  EXPECT_STREQ(GetLastErrorMessage(), "unknown exception");
  ClearLastError();
}

}  // namespace
}  // namespace pinpoint::api
