#pragma once
// Fixed-size value types that cross every interface of the library.

#include "core/HostDevice.h"

namespace pinpoint {

// N contiguous values and nothing else: an array of `count` vectors is exactly N * count values, so
// callers of the C interface pass such arrays as plain float arrays.
template <typename T, int N>
struct Vector {
  T elem[N];

  static constexpr int size = N;

  PINPOINT_HD T& operator[](int i) { return elem[i]; }
  PINPOINT_HD const T& operator[](int i) const { return elem[i]; }

  PINPOINT_HD Vector& operator+=(const Vector& o) {
    for (int i = 0; i < N; ++i) elem[i] += o.elem[i];
    return *this;
  }
  PINPOINT_HD Vector& operator-=(const Vector& o) {
    for (int i = 0; i < N; ++i) elem[i] -= o.elem[i];
    return *this;
  }
  PINPOINT_HD Vector& operator*=(T s) {
    for (int i = 0; i < N; ++i) elem[i] *= s;
    return *this;
  }
  PINPOINT_HD friend Vector operator+(Vector a, const Vector& b) { return a += b; }
  PINPOINT_HD friend Vector operator-(Vector a, const Vector& b) { return a -= b; }
  PINPOINT_HD friend Vector operator*(Vector a, T s) { return a *= s; }
  PINPOINT_HD friend Vector operator*(T s, Vector a) { return a *= s; }
};

// Pairs laid out as the device runtime's built-in types of the same names (x first, 8 bytes), but
// without their 8-byte alignment: they sit at 4-byte offsets inside packed result records.
struct int2 {
  int x, y;
};
struct float2 {
  float x, y;
};

static_assert(sizeof(Vector<float, 4>) == 16, "Vector must hold its elements only");
static_assert(sizeof(int2) == 8 && alignof(int2) == 4, "int2 is two packed ints");
static_assert(sizeof(float2) == 8 && alignof(float2) == 4, "float2 is two packed floats");

}  // namespace pinpoint
