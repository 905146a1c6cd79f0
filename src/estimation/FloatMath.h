#pragma once
// Math functions for the per-spot code, overloaded for float and double and for lanes of them
// (Lanes.h): the library computes in single precision, the derivative tests instantiate the same
// models in double precision. erf and the Gaussian exp(-x^2) in single precision are this
// library's own (FloatErfExp.h), so that lanes of pixel edges are evaluated together and host and
// device get the same values; the other float forms are the single-precision C functions,
// available on the host and in device threads.

#include "core/HostDevice.h"
#include "estimation/FloatErfExp.h"
#include "estimation/Lanes.h"

#include <cfloat>
#include <cmath>

// Fully unrolls the loop that follows (loops over the K <= 5 parameters), so per-pixel
// accumulators stay in registers instead of being stored and reloaded for every pixel.
#if defined(__CUDACC__) || defined(__clang__)
#define PINPOINT_UNROLL _Pragma("unroll")
#elif defined(__GNUC__)
#define PINPOINT_UNROLL _Pragma("GCC unroll 16")
#else
#define PINPOINT_UNROLL
#endif

// Inlines everything a per-spot routine calls into it, so that the per-lane partial sums of its
// pixel loop stay in registers instead of being reached through the pixel visitor's closures.
// Not in sanitizer builds, where it only multiplies compile times.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PINPOINT_FLATTEN
#elif defined(__GNUC__) && !defined(__CUDACC__)
#define PINPOINT_FLATTEN __attribute__((flatten))
#else
#define PINPOINT_FLATTEN
#endif

namespace pinpoint::fmath {

PINPOINT_HD inline float Erf(float x) { return ErfLanes(Lanes<float, 1>::Broadcast(x))[0]; }
PINPOINT_HD inline double Erf(double x) { return erf(x); }
PINPOINT_HD inline float Log(float x) { return logf(x); }
PINPOINT_HD inline double Log(double x) { return log(x); }
PINPOINT_HD inline float Sqrt(float x) { return sqrtf(x); }
PINPOINT_HD inline double Sqrt(double x) { return sqrt(x); }
PINPOINT_HD inline float Abs(float x) { return fabsf(x); }
PINPOINT_HD inline double Abs(double x) { return fabs(x); }
PINPOINT_HD inline float Sin(float x) { return sinf(x); }
PINPOINT_HD inline double Sin(double x) { return sin(x); }
PINPOINT_HD inline float Cos(float x) { return cosf(x); }
PINPOINT_HD inline double Cos(double x) { return cos(x); }
PINPOINT_HD inline float Exp(float x) { return expf(x); }
PINPOINT_HD inline double Exp(double x) { return exp(x); }
// Neither infinite nor NaN (a NaN fails every comparison).
PINPOINT_HD inline bool IsFinite(float x) { return fabsf(x) <= FLT_MAX; }
PINPOINT_HD inline bool IsFinite(double x) { return fabs(x) <= DBL_MAX; }

// The spacing of the representable numbers at |x|: the distance from |x| to the next larger one.
PINPOINT_HD inline float Ulp(float x) { return nextafterf(fabsf(x), INFINITY) - fabsf(x); }
PINPOINT_HD inline double Ulp(double x) { return nextafter(fabs(x), double(INFINITY)) - fabs(x); }

// The same functions lane by lane.
template <typename T, int L>
PINPOINT_HD inline Lanes<T, L> Log(const Lanes<T, L>& x) {
  Lanes<T, L> r;
  for (int l = 0; l < L; ++l) r.v[l] = Log(x.v[l]);
  return r;
}

template <int L>
PINPOINT_HD inline Lanes<float, L> Log(const Lanes<float, L>& x) {
  return LogLanes(x);
}

template <int L>
PINPOINT_HD inline Lanes<float, L> Erf(const Lanes<float, L>& x) {
  return ErfLanes(x);
}
template <int L>
PINPOINT_HD inline Lanes<double, L> Erf(const Lanes<double, L>& x) {
  Lanes<double, L> r;
  for (int l = 0; l < L; ++l) r.v[l] = erf(x.v[l]);
  return r;
}

// erf(x) and exp(-x^2) together: the models need both at every pixel edge.
template <int L>
PINPOINT_HD inline void ErfAndGauss(const Lanes<float, L>& x, Lanes<float, L>& erf,
                                    Lanes<float, L>& gauss) {
  ErfAndGaussLanes(x, erf, gauss);
}
template <int L>
PINPOINT_HD inline void ErfAndGauss(const Lanes<double, L>& x, Lanes<double, L>& erf,
                                    Lanes<double, L>& gauss) {
  for (int l = 0; l < L; ++l) {
    erf.v[l] = ::erf(x.v[l]);
    gauss.v[l] = exp(-x.v[l] * x.v[l]);
  }
}
template <typename T>
PINPOINT_HD inline void ErfAndGauss(T x, T& erf, T& gauss) {
  Lanes<T, 1> e, g;
  ErfAndGauss(Lanes<T, 1>::Broadcast(x), e, g);
  erf = e[0];
  gauss = g[0];
}

// Minimum and maximum that ignore a NaN operand (they return the other one), so a NaN parameter is
// pulled onto the bound it is clamped against. On the host, fmin/fmax are library calls (x86's
// min/max instructions treat NaN differently), one per pixel in the estimator's clamps; the
// comparisons below give the same results inline. Device threads have them as instructions.
#if defined(__CUDA_ARCH__)
PINPOINT_HD inline float Min(float a, float b) { return fminf(a, b); }
PINPOINT_HD inline double Min(double a, double b) { return fmin(a, b); }
PINPOINT_HD inline float Max(float a, float b) { return fmaxf(a, b); }
PINPOINT_HD inline double Max(double a, double b) { return fmax(a, b); }
#else
template <typename T>
PINPOINT_HD inline T Min(T a, T b) {
  return b != b ? a : (a < b ? a : b);
}
template <typename T>
PINPOINT_HD inline T Max(T a, T b) {
  return b != b ? a : (a > b ? a : b);
}
#endif

// Clamps to [lo, hi] with the NaN-ignoring minimum and maximum: a NaN value becomes hi.
template <typename T>
PINPOINT_HD inline T Clamp(T value, T lo, T hi) {
  return Max(lo, Min(value, hi));
}

PINPOINT_HD inline float Infinity(float) { return INFINITY; }
PINPOINT_HD inline double Infinity(double) { return double(INFINITY); }

}  // namespace pinpoint::fmath
