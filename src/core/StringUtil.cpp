/*
 * Formats text through a fixed stack buffer and cuts strings at a separator, each call returning
 * new strings.
 */
#include "core/StringUtil.h"

#include <cstdarg>
#include <cstdio>

namespace pinpoint {

std::string SPrintf(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  int written = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // vsnprintf returns a negative value on an encoding error, when the buffer may hold no usable
  // text, so the result becomes empty.
  if (written < 0) buffer[0] = '\0';
  return std::string(buffer);
}

std::vector<std::string> StringSplit(const std::string& text, char separator) {
  std::vector<std::string> tokens;
  std::string token;
  for (char c : text) {
    if (c == separator) {
      tokens.push_back(token);
      token.clear();
    } else {
      token += c;
    }
  }
  if (!token.empty()) tokens.push_back(token);
  return tokens;
}

}  // namespace pinpoint
