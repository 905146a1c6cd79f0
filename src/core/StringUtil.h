#pragma once
// Bounded formatting and the separator-splitting helpers.

#include <pinpoint/pinpoint.h>

#include <string>
#include <vector>

namespace pinpoint {

// printf into a 512-byte buffer: at most 511 characters; longer text is cut.
PINPOINT_API std::string SPrintf(const char* format, ...) PINPOINT_PRINTF(1, 2);

// Splits at every separator, keeping empty tokens between separators and a leading empty token,
// but dropping an empty last token: "a,,b" -> {a, "", b}; "," -> {""}; "a," -> {a}; "" -> {}.
PINPOINT_API std::vector<std::string> StringSplit(const std::string& text, char separator);

}  // namespace pinpoint
