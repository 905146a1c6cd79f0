#pragma once
// The flat buffers of the C interface: the check that a buffer a call needs is there, and views of
// float arrays as the vector types whose layout they have (an array of n vectors of N floats is
// n * N floats).

#include "core/ArgumentChecks.h"
#include "core/Vector.h"

namespace pinpoint::api {

// A missing buffer that the call needs would crash the host process; it is an error instead.
inline void RequireBuffer(const void* buffer, const char* name, int numspots) {
  if (numspots > 0) RequireNotNull(buffer, name);
}

template <int N>
const Vector<float, N>* Vectors(const float* p) {
  return reinterpret_cast<const Vector<float, N>*>(p);
}
template <int N>
Vector<float, N>* Vectors(float* p) {
  return reinterpret_cast<Vector<float, N>*>(p);
}

}  // namespace pinpoint::api
