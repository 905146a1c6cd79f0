#pragma once
// The C boundary. Every exported function runs its body through Guarded: a C++ exception never
// leaves the library. It is recorded as the calling thread's last error (GetLastErrorMessage),
// written through DebugPrintf, and the export returns its neutral value instead.
//
// Calls nest: a print or image callback may call exports while the export that invoked it is still
// running on the same thread. Each nesting depth has its own last error, so whatever the calls made
// inside a callback record or clear never reaches the error of the call around them.

#include <exception>
#include <utility>

namespace pinpoint::api {

// Marks the calling thread as running one more export for the scope's lifetime. Inside the scope,
// GetLastErrorMessage and ClearLastError act on the error of the calls made from within (by
// callbacks); what they leave behind is dropped when the scope ends.
class CallScope {
 public:
  CallScope() noexcept;
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

// Records `message` as the last error of the caller of the innermost running export and prints
// "<function>: <message>".
void RecordError(const char* function, const char* message) noexcept;

template <typename R, typename Body>
R Guarded(const char* function, R neutral, Body&& body) noexcept {
  CallScope scope;
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    RecordError(function, e.what());
  } catch (...) {
    RecordError(function, "unknown exception");
  }
  return neutral;
}

template <typename Body>
void Guarded(const char* function, Body&& body) noexcept {
  CallScope scope;
  try {
    std::forward<Body>(body)();
  } catch (const std::exception& e) {
    RecordError(function, e.what());
  } catch (...) {
    RecordError(function, "unknown exception");
  }
}

}  // namespace pinpoint::api
