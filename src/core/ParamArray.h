#pragma once
// Argument arrays of a dispatched body (Kernel1D, Kernel2D). `count` is used only to size the device
// copies; the body receives the base pointer and selects its own elements by index. An optional
// array is passed as {nullptr, 0} and reaches the body as a null pointer on both paths.

#include <cstddef>
#include <cstdint>

namespace pinpoint {

template <typename T>
struct param_array {
  T* data;
  uint64_t count;
};

template <typename T>
struct const_param_array {
  const T* data;
  uint64_t count;
};

template <typename T>
param_array<T> out_array(T* data, uint64_t count) {
  return {data, data ? count : 0};
}

template <typename T>
const_param_array<T> in_array(const T* data, uint64_t count) {
  return {data, data ? count : 0};
}

}  // namespace pinpoint
