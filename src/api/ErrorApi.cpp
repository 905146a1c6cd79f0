#include "api/Guard.h"

#include <pinpoint/pinpoint.h>

#include <string>

namespace pinpoint::api {
namespace {
thread_local std::string lastError;
}

void RecordError(const char* function, const char* message) noexcept {
  try {
    lastError = message;
    const bool endsWithNewline = !lastError.empty() && lastError.back() == '\n';
    DebugPrintf("%s: %s%s", function, message, endsWithNewline ? "" : "\n");
  } catch (...) {
    // Out of memory while recording: nothing sensible is left to do, and nothing may escape.
  }
}

}  // namespace pinpoint::api

extern "C" {

const char* GetLastErrorMessage(void) { return pinpoint::api::lastError.c_str(); }

void ClearLastError(void) { pinpoint::api::lastError.clear(); }

}  // extern "C"
