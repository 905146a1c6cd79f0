#pragma once
// Lanes<T>: a few values of T processed together, one SIMD register wide on the host (4 floats
// with SSE2, 8 with AVX; half as many doubles) and one value in device threads. The per-pixel loops
// of the models and the estimator run over blocks of consecutive pixels in lanes, with per-lane
// partial sums that are added up at the end, so the host compiler emits vector instructions for
// them while device threads run the same source as scalar code.
//
// On the host the lanes are the compiler's vector types (GCC and Clang); other compilers and the
// device get a plain array with element loops.

#include "core/HostDevice.h"

#include <cstring>

// PINPOINT_ONE_LANE (the CMake option of that name) gives host code the device threads' one lane,
// so that the host tests run the device form of the per-spot code. PINPOINT_BASELINE_LANES keeps
// the baseline's 16-byte lanes on a wider instruction set: the host kernels built for x86-64-v3
// and -v4 (core/HostTarget.h) then add up their pixels in the baseline's order, to the bit.
#if !defined(__CUDA_ARCH__) && defined(__GNUC__) && !defined(PINPOINT_ONE_LANE)
#define PINPOINT_VECTOR_LANES 1
#else
#define PINPOINT_VECTOR_LANES 0
#endif

namespace pinpoint {

#if PINPOINT_VECTOR_LANES && defined(__AVX__) && !defined(PINPOINT_BASELINE_LANES)
constexpr int kLaneBytes = 32;
#elif PINPOINT_VECTOR_LANES
constexpr int kLaneBytes = 16;
#else
constexpr int kLaneBytes = 0;  // one lane of any type
#endif

template <typename T>
constexpr int kLaneCount = kLaneBytes >= int(2 * sizeof(T)) ? kLaneBytes / int(sizeof(T)) : 1;

namespace detail {

#if PINPOINT_VECTOR_LANES
template <typename T, int L>
struct LaneRegister {
  typedef T type __attribute__((vector_size(sizeof(T) * L)));
};
#endif

// The portable form of the lanes: element loops.
template <typename T, int L>
struct LaneArray {
  T e[L];
  PINPOINT_HD T& operator[](int l) { return e[l]; }
  PINPOINT_HD const T& operator[](int l) const { return e[l]; }
};

}  // namespace detail

template <typename T, int L = kLaneCount<T>>
struct Lanes {
  static constexpr int size = L;
#if PINPOINT_VECTOR_LANES
  using Raw = typename detail::LaneRegister<T, L>::type;
#else
  using Raw = detail::LaneArray<T, L>;
#endif
  Raw v;

  PINPOINT_HD static Lanes Broadcast(T x) {
    Lanes r;
    for (int l = 0; l < L; ++l) r.v[l] = x;
    return r;
  }
  PINPOINT_HD static Lanes Zero() { return Broadcast(T(0)); }
  // Lane l = l, for building masks.
  PINPOINT_HD static Lanes Index() {
    Lanes r;
    for (int l = 0; l < L; ++l) r.v[l] = T(l);
    return r;
  }
  // L consecutive values at p (no alignment needed).
  PINPOINT_HD static Lanes Load(const T* p) {
    Lanes r;
#if PINPOINT_VECTOR_LANES
    std::memcpy(&r.v, p, sizeof(r.v));
#else
    for (int l = 0; l < L; ++l) r.v[l] = p[l];
#endif
    return r;
  }
  PINPOINT_HD void Store(T* p) const {
#if PINPOINT_VECTOR_LANES
    std::memcpy(p, &v, sizeof(v));
#else
    for (int l = 0; l < L; ++l) p[l] = v[l];
#endif
  }

  PINPOINT_HD T operator[](int l) const { return v[l]; }

  // Sum of the lanes, in lane order.
  PINPOINT_HD T Sum() const {
    T s = v[0];
    for (int l = 1; l < L; ++l) s += v[l];
    return s;
  }

  // Lanes [first, end) keep their values, the others become 0.
  PINPOINT_HD Lanes KeepRange(int first, int end) const {
#if PINPOINT_VECTOR_LANES
    const Raw index = Index().v;
    return {((index >= T(first)) & (index < T(end))) ? v : Raw{}};
#else
    Lanes r;
    for (int l = 0; l < L; ++l) r.v[l] = l >= first && l < end ? v[l] : T(0);
    return r;
#endif
  }

#if PINPOINT_VECTOR_LANES
#define PINPOINT_LANE_OP(op)                                                                    \
  PINPOINT_HD friend Lanes operator op(const Lanes& a, const Lanes& b) { return {a.v op b.v}; } \
  PINPOINT_HD friend Lanes operator op(const Lanes& a, T b) { return {a.v op b}; }              \
  PINPOINT_HD friend Lanes operator op(T a, const Lanes& b) { return {a op b.v}; }
#else
#define PINPOINT_LANE_OP(op)                                             \
  PINPOINT_HD friend Lanes operator op(const Lanes& a, const Lanes& b) { \
    Lanes r;                                                             \
    for (int l = 0; l < L; ++l) r.v[l] = a.v[l] op b.v[l];               \
    return r;                                                            \
  }                                                                      \
  PINPOINT_HD friend Lanes operator op(const Lanes& a, T b) {            \
    Lanes r;                                                             \
    for (int l = 0; l < L; ++l) r.v[l] = a.v[l] op b;                    \
    return r;                                                            \
  }                                                                      \
  PINPOINT_HD friend Lanes operator op(T a, const Lanes& b) {            \
    Lanes r;                                                             \
    for (int l = 0; l < L; ++l) r.v[l] = a op b.v[l];                    \
    return r;                                                            \
  }
#endif
  PINPOINT_LANE_OP(+)
  PINPOINT_LANE_OP(-)
  PINPOINT_LANE_OP(*)
  PINPOINT_LANE_OP(/)
  // Integer lanes only:
  PINPOINT_LANE_OP(&)
  PINPOINT_LANE_OP(|)
  PINPOINT_LANE_OP(<<)
  PINPOINT_LANE_OP(>>)
#undef PINPOINT_LANE_OP

  PINPOINT_HD Lanes& operator+=(const Lanes& b) { return *this = *this + b; }
  PINPOINT_HD Lanes& operator-=(const Lanes& b) { return *this = *this - b; }

  // max(lane, bound) and min(lane, bound) ignoring a NaN lane (it becomes the bound), as
  // fmath::Max and fmath::Min; bound is not NaN.
  PINPOINT_HD Lanes AtLeast(T bound) const {
    return WhereLess(Broadcast(bound), *this, *this, Broadcast(bound));
  }
  PINPOINT_HD Lanes AtMost(T bound) const {
    return WhereLess(*this, Broadcast(bound), *this, Broadcast(bound));
  }

  // x < y ? a : b, lane by lane.
  PINPOINT_HD static Lanes WhereLess(const Lanes& x, const Lanes& y, const Lanes& a,
                                     const Lanes& b) {
#if PINPOINT_VECTOR_LANES
    return {x.v < y.v ? a.v : b.v};
#else
    Lanes r;
    for (int l = 0; l < L; ++l) r.v[l] = x.v[l] < y.v[l] ? a.v[l] : b.v[l];
    return r;
#endif
  }

  // The NaN lanes of *this, and the lanes of `otherwise` elsewhere.
  PINPOINT_HD Lanes NaNOr(const Lanes& otherwise) const {
#if PINPOINT_VECTOR_LANES
    return {v != v ? v : otherwise.v};
#else
    Lanes r;
    for (int l = 0; l < L; ++l) r.v[l] = v[l] != v[l] ? v[l] : otherwise.v[l];
    return r;
#endif
  }
};

// Zero of the type of x, for code written for both values and lanes.
template <typename T>
PINPOINT_HD inline T ZeroLike(const T&) {
  return T(0);
}
template <typename T, int L>
PINPOINT_HD inline Lanes<T, L> ZeroLike(const Lanes<T, L>&) {
  return Lanes<T, L>::Zero();
}

// The bits of each lane as a lane of another type of the same size.
template <typename To, typename From, int L>
PINPOINT_HD Lanes<To, L> BitCast(const Lanes<From, L>& x) {
  static_assert(sizeof(To) == sizeof(From), "lanes of equal size");
  Lanes<To, L> r;
#if PINPOINT_VECTOR_LANES
  std::memcpy(&r.v, &x.v, sizeof(r.v));
#else
  for (int l = 0; l < L; ++l) {
    const From f = x.v[l];
    To t;
    std::memcpy(&t, &f, sizeof(t));
    r.v[l] = t;
  }
#endif
  return r;
}

}  // namespace pinpoint
