// The C boundary: an exception inside an export becomes the calling thread's last error.

#include "api/Guard.h"
#include "core/DeviceError.h"
#include "core/DeviceVector.h"
#include "core/device/Runtime.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace pinpoint::api {
namespace {

// Exercises Guarded, which runs a body, returns a given fallback if it throws, records the message
// as the thread's last error and prints it after the function's name. Simple callbacks collect the
// printed text in globals. CallingCallback goes further and calls the library from inside a print,
// running whatever innerBody holds and noting in inner which errors it saw. The callback and the
// last error outlive a test, so tests remove the one and clear the other.
std::vector<std::string> printed;
void CollectText(const char* text) { printed.emplace_back(text); }

TEST(CBoundary, ThrowingBodyReturnsNeutralValueAndRecordsTheMessage) {
  printed.clear();
  ClearLastError();
  SetDebugPrintCallback(CollectText);
  int result = Guarded("PSF_ThetaSize", -1, []() -> int { throw DeviceError("boom"); });
  // The fallback is a real address rather than null, so the check proves that this very value came
  // back.
  void* handle = Guarded("Gauss_CreatePSF_XYI", static_cast<void*>(&result),
                         []() -> void* { throw std::bad_alloc(); });
  bool ran = false;
  // A body that succeeds leaves the recorded error alone, so the bad_alloc message is still
  // expected below.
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
  // The message is copied into a string on the thread that owns it, and join makes the copy
  // visible before it is compared.
  std::thread([&] { seenElsewhere = GetLastErrorMessage(); }).join();
  EXPECT_EQ(seenElsewhere, "");
  // The text is kept exactly, including its own line break.
  EXPECT_STREQ(GetLastErrorMessage(), "CUDA error: out of memory\n");
  ClearLastError();
}

TEST(CBoundary, NonStandardExceptionsAreCaughtToo) {
  ClearLastError();
  // An int is not a std::exception and has no what(), hence the fixed text.
  EXPECT_EQ(Guarded("Fn", 0, []() -> int { throw 42; }), 0);
  EXPECT_STREQ(GetLastErrorMessage(), "unknown exception");
  ClearLastError();
}

// What a print callback that calls the library saw, in the pattern of a binding: clear, call,
// read the error.
struct InnerCall {
  std::string errorOnEntry = "unset";
  std::string innerError = "unset";
};
InnerCall inner;
std::function<void()> innerBody;
std::vector<std::string> delivered;

// Records the error on entry before clearing it, then the error of its own call. It returns
// without clearing that one, which the last test relies on.
void CallingCallback(const char* text) {
  delivered.emplace_back(text);
  inner.errorOnEntry = GetLastErrorMessage();
  ClearLastError();
  Guarded("Inner", [] { innerBody(); });
  inner.innerError = GetLastErrorMessage();
}

// Runs all six pairings of three outer calls with two callbacks. Each outer call prints one
// message, so the callback runs once in the middle of it.
TEST(CBoundary, CallsInsideAPrintCallbackNeitherClearNorOverwriteTheOuterError) {
  struct Outer {
    const char* name;
    std::function<void()> call;
    std::string error;  // "" for a call that succeeds
  };
  const Outer outers[] = {
      {"failing", [] { Guarded("Outer", [] { throw DeviceError("boom"); }); }, "boom"},
      {"allocation failure",
       [] {
         Guarded("Outer", [] {
           // Makes the allocation on the next line fail, so the error arises in the container and
           // not in the test body.
           device::testing::FailNextAllocations(1);
           DeviceVector<float> v(5);
         });
       },
       "DeviceVector<float> Init 5 elements failed"},
      {"succeeding, printing", [] { DebugPrintf("note\n"); }, ""},
  };
  struct Callback {
    const char* name;
    std::function<void()> body;
    std::string error;
  };
  const Callback callbacks[] = {
      {"succeeding call", [] {}, ""},
      {"failing call", [] { throw std::runtime_error("inner failure"); }, "inner failure"},
  };
  for (const Outer& outer : outers) {
    for (const Callback& callback : callbacks) {
      SCOPED_TRACE(std::string(outer.name) + " outer call, callback makes a " + callback.name);
      // Drops any forced failure still pending, so that it cannot hit the next pairing.
      device::testing::FailNextAllocations(0);
      innerBody = callback.body;
      inner = InnerCall{};
      delivered.clear();
      ClearLastError();
      SetDebugPrintCallback(CallingCallback);
      outer.call();
      SetDebugPrintCallback(nullptr);

      // Read after the callback has cleared and possibly set errors of its own; the outer call's
      // result must have survived both.
      EXPECT_EQ(GetLastErrorMessage(), outer.error);
      EXPECT_EQ(inner.errorOnEntry, "") << "the callback's calls start with an error of their own";
      EXPECT_EQ(inner.innerError, callback.error) << "the callback sees its own call's error";
      EXPECT_EQ(delivered.size(), 1u) << "the inner call's message does not re-enter the callback";
    }
  }
  ClearLastError();
}

TEST(CBoundary, ErrorsLeftByCallbacksDoNotOutliveTheCallThatInvokedThem) {
  innerBody = [] { throw std::runtime_error("left behind"); };
  ClearLastError();
  SetDebugPrintCallback(CallingCallback);
  DebugPrintf("first\n");
  // This second run overwrites inner.errorOnEntry, so the check below shows whether "left behind"
  // from the first run leaked into it.
  DebugPrintf("second\n");
  SetDebugPrintCallback(nullptr);
  EXPECT_EQ(inner.errorOnEntry, "") << "the first message's callback left an error";
  EXPECT_STREQ(GetLastErrorMessage(), "");
}

}  // namespace
}  // namespace pinpoint::api
