// Exported diagnostics and string helpers.

#include "api/Guard.h"
#include "core/Debug.h"
#include "core/HostTarget.h"

#include <pinpoint/pinpoint.h>

#include <cstdarg>
#include <cstring>

extern "C" {

void DebugPrintf(const char* format, ...) {
  if (!format) return;
  va_list args;
  va_start(args, format);
  pinpoint::api::CallScope scope;  // errors of the calls the print callback makes stay theirs
  pinpoint::DebugPrintV(format, args);
  va_end(args);
}

void SetDebugPrintCallback(DebugPrintCallback callback) { pinpoint::SetPrintCallback(callback); }

void ShowDebugImage(int width, int height, int numImages, const float* data, const char* label) {
  pinpoint::api::CallScope scope;  // errors of the calls the image callback makes stay theirs
  pinpoint::ShowImage(width, height, numImages, data, label);
}

void SetDebugImageCallback(DebugImageCallback callback) { pinpoint::SetImageCallback(callback); }

const char* GetHostTarget() { return pinpoint::HostTargetName(pinpoint::ActiveHostTarget()); }

int FindIndexInSplitString(const char* text, const char* part, char separator) {
  if (!text || !part) return -1;
  const char* match = std::strstr(text, part);
  if (!match) return -1;
  int index = 0;
  for (const char* c = text; c != match; ++c)
    if (*c == separator) ++index;
  return index;
}

void ctypes_test(void) {}

}  // extern "C"
