#include "core/Debug.h"

#include <cstdio>
#include <mutex>
#include <vector>

namespace pinpoint {
namespace {

// One process-wide callback and the lock that serialises its use. A callback runs with the lock
// held, and what it does through the same channel (printing, e.g. the message of a failing call it
// makes, or installing a callback) comes back on the thread that holds the lock: that runs at once,
// without the lock, which would never come free, and without the callback, which is never entered
// twice.
template <typename Callback>
class CallbackSlot {
 public:
  template <typename Use>
  void With(Use&& use) {
    if (heldHere) {
      use(Callback(nullptr));
      return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    heldHere = true;
    struct Release {
      ~Release() { heldHere = false; }
    } release;
    use(callback);
  }

  void Set(Callback newCallback) {
    if (heldHere) {
      callback = newCallback;
      return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    callback = newCallback;
  }

 private:
  std::mutex mutex;
  Callback callback = nullptr;
  static thread_local bool heldHere;
};

template <typename Callback>
thread_local bool CallbackSlot<Callback>::heldHere = false;

CallbackSlot<DebugPrintCallback> printSlot;
CallbackSlot<DebugImageCallback> imageSlot;

}  // namespace

void DebugPrintV(const char* format, va_list args) {
  printSlot.With([&](DebugPrintCallback callback) {
    char buffer[1024];
    if (std::vsnprintf(buffer, sizeof buffer, format, args) < 0) buffer[0] = '\0';
    // Linux has no separate debug output channel; the callback and standard output remain.
    if (callback) callback(buffer);
    std::fputs(buffer, stdout);
    std::fflush(stdout);
  });
}

void SetPrintCallback(DebugPrintCallback callback) { printSlot.Set(callback); }

void ShowImage(int width, int height, int numImages, const float* data, const char* label) {
  imageSlot.With([&](DebugImageCallback callback) {
    if (callback) callback(width, height, numImages, data, label);
  });
}

void SetImageCallback(DebugImageCallback callback) { imageSlot.Set(callback); }

void ShowDebugImage(const DeviceImage<float>& image, int numImages, const char* label) {
  std::vector<float> host;
  image.CopyToHost(host);
  ShowImage(image.width, numImages > 0 ? image.height / numImages : 0, numImages, host.data(), label);
}

}  // namespace pinpoint
