#include "api/Guard.h"

#include <pinpoint/pinpoint.h>

#include <cstddef>
#include <deque>
#include <string>

namespace pinpoint::api {
namespace {

// Exports running on this thread; code at depth d reads and clears errors[d]. A deque, because
// growing it keeps the texts where they are: GetLastErrorMessage hands out pointers into them.
thread_local std::size_t depth = 0;
thread_local std::deque<std::string> errors;

}  // namespace

CallScope::CallScope() noexcept { ++depth; }

CallScope::~CallScope() {
  --depth;
  if (depth + 1 < errors.size()) errors[depth + 1].clear();  // left by calls inside callbacks
}

void RecordError(const char* function, const char* message) noexcept {
  try {
    const std::size_t callerDepth = depth > 0 ? depth - 1 : 0;
    if (errors.size() <= callerDepth) errors.resize(callerDepth + 1);
    std::string& lastError = errors[callerDepth];
    lastError = message;
    // Recorded before it is printed: a print callback runs one depth further in and cannot clear
    // or overwrite it.
    const bool endsWithNewline = !lastError.empty() && lastError.back() == '\n';
    DebugPrintf("%s: %s%s", function, message, endsWithNewline ? "" : "\n");
  } catch (...) {
    // Out of memory while recording: nothing sensible is left to do, and nothing may escape.
  }
}

}  // namespace pinpoint::api

extern "C" {

const char* GetLastErrorMessage(void) {
  using namespace pinpoint::api;
  return depth < errors.size() ? errors[depth].c_str() : "";
}

void ClearLastError(void) {
  using namespace pinpoint::api;
  if (depth < errors.size()) errors[depth].clear();
}

}  // extern "C"
