#pragma once
// Device copies of a dispatched body's argument arrays, for the lifetime of one device dispatch.
// Every array is copied in (writable ones too, so elements the body leaves alone come back
// unchanged); writable arrays are copied back when the copy is released.

#include "core/DeviceVector.h"
#include "core/ParamArray.h"

namespace pinpoint::detail {

template <typename Array>
class DeviceArgCopy;

template <typename T>
class DeviceArgCopy<const_param_array<T>> {
 public:
  explicit DeviceArgCopy(const const_param_array<T>& host) : device_(size_t(host.count), host.data) {}
  const T* DevicePtr() const { return device_.ptr(); }

 private:
  DeviceVector<T> device_;
};

template <typename T>
class DeviceArgCopy<param_array<T>> {
 public:
  explicit DeviceArgCopy(const param_array<T>& host)
      : host_(host), device_(size_t(host.count), host.data) {}
  DeviceArgCopy(const DeviceArgCopy&) = delete;
  DeviceArgCopy& operator=(const DeviceArgCopy&) = delete;
  ~DeviceArgCopy() {
    if (host_.count > 0 && host_.data) device_.CopyToHost(host_.data);
  }
  T* DevicePtr() const { return device_.ptr(); }

 private:
  param_array<T> host_;
  DeviceVector<T> device_;
};

// The copies of all arguments, constructed in argument order (members, not a std::tuple, whose
// elements libstdc++ constructs last to first). Apply(f) calls f(device pointers...).
template <typename... Arrays>
struct DeviceArgCopies {
  template <typename F, typename... P>
  void Apply(F&& f, P... ptrs) {
    f(ptrs...);
  }
};

template <typename First, typename... Rest>
struct DeviceArgCopies<First, Rest...> {
  explicit DeviceArgCopies(const First& first, const Rest&... rest) : head(first), tail(rest...) {}

  template <typename F, typename... P>
  void Apply(F&& f, P... ptrs) {
    tail.Apply(f, ptrs..., head.DevicePtr());
  }

  DeviceArgCopy<First> head;
  DeviceArgCopies<Rest...> tail;
};

}  // namespace pinpoint::detail
