#pragma once
// A page-locked host array, the source or destination of asynchronous copies on a stream.

#include "core/device/Runtime.h"

#include <utility>

namespace pinpoint {

template <typename T>
class PinnedArray {
 public:
  PinnedArray() = default;
  explicit PinnedArray(int n) { Allocate(n); }
  PinnedArray(PinnedArray&& other) noexcept
      : data(std::exchange(other.data, nullptr)), size(std::exchange(other.size, 0)) {}
  PinnedArray& operator=(PinnedArray&& other) noexcept {
    if (this != &other) {
      Release();
      data = std::exchange(other.data, nullptr);
      size = std::exchange(other.size, 0);
    }
    return *this;
  }
  PinnedArray(const PinnedArray&) = delete;
  PinnedArray& operator=(const PinnedArray&) = delete;
  ~PinnedArray() { Release(); }

  // Keeps the block when the size is unchanged; otherwise reallocates (result not examined).
  void Init(int n) {
    if (n != size) Allocate(n);
  }

  T& operator[](int i) { return data[i]; }
  const T& operator[](int i) const { return data[i]; }

  T* data = nullptr;
  int size = 0;

 private:
  void Allocate(int n) {
    Release();
    size = n;
    device::GetLastError();
    void* block = nullptr;
    if (n > 0) device::MallocHost(&block, size_t(n) * sizeof(T));
    data = static_cast<T*>(block);
  }
  void Release() {
    if (data) device::FreeHost(data);
    data = nullptr;
  }
};

}  // namespace pinpoint
