#pragma once
// The argument checks of the C interface and of the classes behind it. Each throws
// std::invalid_argument with a message that names the argument and, for values, the value it got,
// so that the caller's last error says what to change.

#include "core/StringUtil.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace pinpoint {

// "<name> is null".
inline void RequireNotNull(const void* pointer, const char* name) {
  if (!pointer) throw std::invalid_argument(SPrintf("%s is null", name));
}

// An opaque handle of the C interface: "null <kind> handle"; returns the object.
template <typename T>
T& RequireHandle(T* handle, const char* kind) {
  if (!handle) throw std::invalid_argument(SPrintf("null %s handle", kind));
  return *handle;
}

// A count or index: "<name> must not be negative, got <value>".
inline void RequireNotNegative(int64_t value, const char* name) {
  if (value < 0)
    throw std::invalid_argument(SPrintf("%s must not be negative, got %lld", name, (long long)value));
}

// "<name> must be at least <least>, got <value>".
inline void RequireAtLeast(int64_t value, int64_t least, const char* name) {
  if (value < least)
    throw std::invalid_argument(
        SPrintf("%s must be at least %lld, got %lld", name, (long long)least, (long long)value));
}

// "<name> must be in [<first>, <last>], got <value>".
inline void RequireInRange(int64_t value, int64_t first, int64_t last, const char* name) {
  if (value < first || value > last)
    throw std::invalid_argument(SPrintf("%s must be in [%lld, %lld], got %lld", name, (long long)first,
                                        (long long)last, (long long)value));
}

// "<name> must be finite, got <value>".
inline void RequireFinite(double value, const char* name) {
  if (!std::isfinite(value)) throw std::invalid_argument(SPrintf("%s must be finite, got %g", name, value));
}

// "<name> must be positive and finite, got <value>" (NaN fails).
inline void RequirePositiveFinite(double value, const char* name) {
  if (!(value > 0) || !std::isfinite(value))
    throw std::invalid_argument(SPrintf("%s must be positive and finite, got %g", name, value));
}

// "<name> must be finite and not negative, got <value>" (NaN fails).
inline void RequireNonNegativeFinite(double value, const char* name) {
  if (!(value >= 0) || !std::isfinite(value))
    throw std::invalid_argument(SPrintf("%s must be finite and not negative, got %g", name, value));
}

}  // namespace pinpoint
