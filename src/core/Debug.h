#pragma once
// The process-wide diagnostic channel and the debug-image hook. The C forms (DebugPrintf,
// ShowDebugImage, the two Set...Callback functions) are declared in pinpoint.h.

#include "core/DeviceImage.h"

#include <pinpoint/pinpoint.h>

#include <cstdarg>

namespace pinpoint {

// Formats into a 1024-byte buffer (longer text is cut) and emits it under the print lock: to the
// print callback if one is installed, then to standard output. Text printed from inside the print
// callback (by the callback's own calls) goes to standard output only, at once.
void DebugPrintV(const char* format, va_list args);
void SetPrintCallback(DebugPrintCallback callback);

// Passes the five values unchanged to the image callback, under the image lock, if one is set.
// Images shown from inside the image callback are not passed on: it is never entered twice.
void ShowImage(int width, int height, int numImages, const float* data, const char* label);
void SetImageCallback(DebugImageCallback callback);

// Copies the device image to the host (waiting for the default stream) and shows it as numImages
// images of height / numImages rows stacked vertically.
PINPOINT_API void ShowDebugImage(const DeviceImage<float>& image, int numImages, const char* label);

}  // namespace pinpoint
