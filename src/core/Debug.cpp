#include "core/Debug.h"

#include <cstdio>
#include <mutex>
#include <vector>

namespace pinpoint {
namespace {

std::mutex printMutex;
DebugPrintCallback printCallback = nullptr;

std::mutex imageMutex;
DebugImageCallback imageCallback = nullptr;

}  // namespace

void DebugPrintV(const char* format, va_list args) {
  std::lock_guard<std::mutex> lock(printMutex);
  char buffer[1024];
  if (std::vsnprintf(buffer, sizeof buffer, format, args) < 0) buffer[0] = '\0';
  // Linux has no separate debug output channel; the callback and standard output remain.
  if (printCallback) printCallback(buffer);
  std::fputs(buffer, stdout);
  std::fflush(stdout);
}

void SetPrintCallback(DebugPrintCallback callback) {
  std::lock_guard<std::mutex> lock(printMutex);
  printCallback = callback;
}

void ShowImage(int width, int height, int numImages, const float* data, const char* label) {
  std::lock_guard<std::mutex> lock(imageMutex);
  if (imageCallback) imageCallback(width, height, numImages, data, label);
}

void SetImageCallback(DebugImageCallback callback) {
  std::lock_guard<std::mutex> lock(imageMutex);
  imageCallback = callback;
}

void ShowDebugImage(const DeviceImage<float>& image, int numImages, const char* label) {
  std::vector<float> host;
  image.CopyToHost(host);
  ShowImage(image.width, numImages > 0 ? image.height / numImages : 0, numImages, host.data(), label);
}

}  // namespace pinpoint
