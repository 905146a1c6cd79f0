#pragma once
// The C boundary. Every exported function runs its body through Guarded: a C++ exception never
// leaves the library. It is recorded as the calling thread's last error (GetLastErrorMessage),
// written through DebugPrintf, and the export returns its neutral value instead.

#include <exception>
#include <utility>

namespace pinpoint::api {

// Records `message` as this thread's last error and prints "<function>: <message>".
void RecordError(const char* function, const char* message) noexcept;

template <typename R, typename Body>
R Guarded(const char* function, R neutral, Body&& body) noexcept {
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
  try {
    std::forward<Body>(body)();
  } catch (const std::exception& e) {
    RecordError(function, e.what());
  } catch (...) {
    RecordError(function, "unknown exception");
  }
}

}  // namespace pinpoint::api
