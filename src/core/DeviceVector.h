#pragma once
// A device array owned by its holder (move-only).

#include "core/DeviceError.h"
#include "core/StringUtil.h"
#include "core/TypeName.h"
#include "core/device/Runtime.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace pinpoint {

template <typename T>
class DeviceVector {
 public:
  DeviceVector() = default;
  explicit DeviceVector(size_t n) { Init(n); }
  // Allocates n elements and copies them from host memory.
  DeviceVector(size_t n, const T* src) {
    Init(n);
    if (n > 0) CopyFromHost(src);
  }
  explicit DeviceVector(const std::vector<T>& src) : DeviceVector(src.size(), src.data()) {}

  DeviceVector(DeviceVector&& other) noexcept
      : size_(std::exchange(other.size_, 0)), ptr_(std::exchange(other.ptr_, nullptr)) {}
  DeviceVector& operator=(DeviceVector&& other) noexcept {
    if (this != &other) {
      Release();
      size_ = std::exchange(other.size_, 0);
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  DeviceVector(const DeviceVector&) = delete;
  DeviceVector& operator=(const DeviceVector&) = delete;
  ~DeviceVector() { Release(); }

  // Resizes to n elements. The same size keeps storage and contents; 0 frees; another size
  // reallocates (contents not initialised). A failed allocation leaves the vector empty and throws
  // "DeviceVector<T> Init n elements failed". A count beyond the address space, which is what a
  // negative int count becomes, throws std::invalid_argument and leaves the vector as it was.
  void Init(size_t n) {
    if (n > size_t(PTRDIFF_MAX) / sizeof(T)) {
      const long long asSigned = static_cast<long long>(n);
      throw std::invalid_argument(
          asSigned < 0 ? SPrintf("DeviceVector<%s> Init: negative element count %lld",
                                 TypeName<T>().c_str(), asSigned)
                       : SPrintf("DeviceVector<%s> Init: %zu elements exceed the address space",
                                 TypeName<T>().c_str(), n));
    }
    if (n == size_) return;
    Release();
    if (n == 0) return;
    void* block = nullptr;
    if (device::Malloc(&block, n * sizeof(T)) != device::kSuccess) {
      device::GetLastError();  // handled here: must not resurface as a later launch error
      throw DeviceError(
          SPrintf("DeviceVector<%s> Init %zu elements failed", TypeName<T>().c_str(), n));
    }
    ptr_ = static_cast<T*>(block);
    size_ = n;
  }

  void CopyFromHost(const T* src) {
    device::Memcpy(ptr_, src, size_ * sizeof(T), device::CopyKind::HostToDevice);
  }
  void CopyToHost(T* dst) const {
    device::Memcpy(dst, ptr_, size_ * sizeof(T), device::CopyKind::DeviceToHost);
  }
  std::vector<T> ToHost() const {
    std::vector<T> host(size_);
    CopyToHost(host.data());
    return host;
  }

  T* ptr() const { return ptr_; }
  size_t size() const { return size_; }

 private:
  void Release() {
    if (ptr_) device::Free(ptr_);
    ptr_ = nullptr;
    size_ = 0;
  }

  size_t size_ = 0;
  T* ptr_ = nullptr;
};

}  // namespace pinpoint
