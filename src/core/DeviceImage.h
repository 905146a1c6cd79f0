#pragma once
// A pitched 2D device image owned by its holder. Pixel (x, y) lives y * pitch bytes + x elements
// from `data`; device bodies take a PitchedImage view by value.

#include "core/HostDevice.h"
#include "core/device/Runtime.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace pinpoint {

template <typename T>
struct PitchedImage {
  T* data;
  int pitch;  // bytes from one row to the next
  int width, height;

  PINPOINT_HD T* Row(int y) const {
    return reinterpret_cast<T*>(reinterpret_cast<char*>(data) + size_t(y) * pitch);
  }
  PINPOINT_HD T& operator()(int x, int y) const { return Row(y)[x]; }
};

template <typename T>
class DeviceImage {
 public:
  DeviceImage() = default;
  DeviceImage(int width, int height) { Init(width, height); }
  DeviceImage(const DeviceImage& other) {
    Init(other.width, other.height);
    if (data)
      device::Memcpy2D(data, pitch, other.data, other.pitch, RowBytes(), height,
                       device::CopyKind::DeviceToDevice);
  }
  DeviceImage(DeviceImage&& other) noexcept { *this = std::move(other); }
  DeviceImage& operator=(DeviceImage&& other) noexcept {
    if (this != &other) {
      Release();
      width = std::exchange(other.width, 0);
      height = std::exchange(other.height, 0);
      pitch = std::exchange(other.pitch, 0);
      data = std::exchange(other.data, nullptr);
    }
    return *this;
  }
  DeviceImage& operator=(const DeviceImage&) = delete;
  ~DeviceImage() { Release(); }

  // Frees the current storage and allocates width x height pixels (nothing when either is 0).
  // As with the runtime's own pitched allocations, the result is not examined.
  void Init(int w, int h) {
    Release();
    width = w;
    height = h;
    if (w > 0 && h > 0) {
      void* block = nullptr;
      size_t rowPitch = 0;
      device::MallocPitch(&block, &rowPitch, RowBytes(), size_t(h));
      data = static_cast<T*>(block);
      pitch = int(rowPitch);
    }
  }

  // Copies from host rows of `width` elements without gaps.
  void CopyFromHost(const T* src) {
    if (data)
      device::Memcpy2D(data, pitch, src, RowBytes(), RowBytes(), height,
                       device::CopyKind::HostToDevice);
  }

  // Waits for the default stream, then copies into packed host rows.
  void CopyToHost(std::vector<T>& dst) const {
    dst.resize(size_t(width) * size_t(height));
    device::StreamSynchronize(device::kDefaultStream);
    if (data)
      device::Memcpy2D(dst.data(), RowBytes(), data, pitch, RowBytes(), height,
                       device::CopyKind::DeviceToHost);
  }

  // Zeroes the width x height area, on `stream` when given, synchronously otherwise.
  void Clear(device::Stream stream = device::kDefaultStream) {
    if (!data) return;
    if (stream != device::kDefaultStream)
      device::Memset2DAsync(data, pitch, 0, RowBytes(), height, stream);
    else
      device::Memset2D(data, pitch, 0, RowBytes(), height);
  }

  PitchedImage<T> View() const { return {data, pitch, width, height}; }
  size_t RowBytes() const { return size_t(width) * sizeof(T); }

  int width = 0;
  int height = 0;
  int pitch = 0;
  T* data = nullptr;

 private:
  void Release() {
    if (data) device::Free(data);
    data = nullptr;
  }
};

}  // namespace pinpoint
