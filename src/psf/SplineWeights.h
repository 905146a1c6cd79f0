#pragma once
// The tricubic spline at every pixel of a ROI, for the fits. With a whole number f of samples per
// pixel, pixel (c, r) lies at lateral sample coordinates (c - x) f + nx / 2 and (r - y) f + ny / 2:
// neighbouring pixels differ by whole samples, so every pixel of the ROI sits at the same place
// inside its voxel, and all of them share one z voxel. The polynomial weights of that place (and
// of the slopes along the three axes) are therefore formed once per evaluation of the ROI
// (SplineRoiWeights), and a pixel's value and slopes become dot products of its voxel's 64
// coefficients with them: first along z (16 sums of 4 for the value, 16 for the z slope), then
// over the 16 (x, y) terms. On the host those run in 16-float vector registers; device threads
// run the same sums as element loops.

#include "core/HostDevice.h"
#include "estimation/FloatMath.h"
#include "estimation/Lanes.h"

#include <pinpoint/spline.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace pinpoint {

// S and its slopes along the stack's three axes (per voxel).
template <typename T>
struct SplineSample {
  T value, du, dv, dw;
};

namespace detail {

PINPOINT_HD inline float SplineFloor(float x) { return floorf(x); }
PINPOINT_HD inline double SplineFloor(double x) { return floor(x); }

#if PINPOINT_VECTOR_LANES
// 16 floats: one coefficient plane of a voxel (fixed tz power). The compiler maps the type onto
// the target's registers (four SSE, two AVX, one AVX-512 register); each lane's arithmetic is the
// same on every target, and the sums below fix the order of the additions.
typedef float SplineRow16 __attribute__((vector_size(64)));
typedef float SplineRow8 __attribute__((vector_size(32)));
typedef float SplineRow4 __attribute__((vector_size(16)));

inline float SumOfLanes(const SplineRow16& v) {
  SplineRow8 lo, hi;
  std::memcpy(&lo, &v, sizeof(lo));
  std::memcpy(&hi, reinterpret_cast<const char*>(&v) + sizeof(lo), sizeof(hi));
  const SplineRow8 h8 = lo + hi;
  SplineRow4 a, b;
  std::memcpy(&a, &h8, sizeof(a));
  std::memcpy(&b, reinterpret_cast<const char*>(&h8) + sizeof(a), sizeof(b));
  const SplineRow4 h4 = a + b;
  return (h4[0] + h4[1]) + (h4[2] + h4[3]);
}

// (Vectors this wide travel by reference: their by-value passing differs between targets.)
inline void LoadSplineRow(SplineRow16& v, const float* p) { std::memcpy(&v, p, sizeof(v)); }
#endif

}  // namespace detail

// The weights of one evaluation of the spline over a roisize x roisize ROI (see above).
template <typename T>
struct SplineRoiWeights {
  const float* plane;  // the coefficients of the z voxel's plane of voxels
  int nx, ny, f;
  int i0, j0;          // the voxel of pixel (0, 0) (may lie outside the grid)
  bool empty;          // no pixel lies on the grid laterally (also for a NaN position)
  T tx, ty, w;         // the place inside the voxels; w the clamped z sample coordinate
  T pz[4], dz[4];      // tz^c and its slope
  T wxy[16], wdxy[16], wxdy[16];  // tx^a ty^b, a tx^(a-1) ty^b, tx^a b ty^(b-1) at a + 4 b

  // The voxel holding sample coordinate t and the place inside it, along an axis of `count`
  // voxels, from the same floor for every pixel.
  PINPOINT_HD static void Split(T t, int& voxel, T& fraction) {
    const T whole = detail::SplineFloor(t);
    voxel = int(whole);
    fraction = t - whole;
  }

  PINPOINT_HD SplineRoiWeights(const SplineCalibration& s, int roisize, T x, T y, T z) {
    nx = s.nx, ny = s.ny, f = s.samplesPerPixel;
    const T a = T(s.nx / 2) - x * T(f), b = T(s.ny / 2) - y * T(f);
    // The ROI's columns cover sample coordinates [a, a + (roisize - 1) f]; beyond these bounds
    // no pixel touches the grid, and the voxel indices stay far from overflow.
    const T span = T((roisize - 1) * f + 1);
    empty = !(a >= -span && a <= T(s.nx) + T(1) && b >= -span && b <= T(s.ny) + T(1));
    if (empty) {
      i0 = j0 = 0, tx = ty = T(0);
    } else {
      Split(a, i0, tx);
      Split(b, j0, ty);
    }
    w = fmath::Clamp((z - T(s.zStart)) / T(s.zStep), T(0), T(s.nz));
    const int k = int(w) < s.nz - 1 ? int(w) : s.nz - 1;
    const T tz = w - T(k);
    plane = s.coefficients + size_t(k) * s.ny * s.nx * 64;
    const T px[4] = {T(1), tx, tx * tx, tx * tx * tx}, py[4] = {T(1), ty, ty * ty, ty * ty * ty};
    const T dx[4] = {T(0), T(1), T(2) * tx, T(3) * tx * tx},
            dy[4] = {T(0), T(1), T(2) * ty, T(3) * ty * ty};
    pz[0] = T(1), pz[1] = tz, pz[2] = tz * tz, pz[3] = tz * tz * tz;
    dz[0] = T(0), dz[1] = T(1), dz[2] = T(2) * tz, dz[3] = T(3) * tz * tz;
    for (int cy = 0; cy < 4; ++cy)
      for (int cx = 0; cx < 4; ++cx) {
        wxy[cx + 4 * cy] = px[cx] * py[cy];
        wdxy[cx + 4 * cy] = dx[cx] * py[cy];
        wxdy[cx + 4 * cy] = px[cx] * dy[cy];
      }
  }

  // The coefficients of pixel (c, r)'s voxel, or null when the pixel is not inside the grid's
  // voxels (*edge is then true for a pixel on the grid's far faces, which belong to the last voxel
  // at a place of 1: the pixel's full evaluation serves those few).
  PINPOINT_HD const float* VoxelOf(int c, int r, bool* edge) const {
    *edge = false;
    if (empty) return nullptr;
    const int i = i0 + c * f, j = j0 + r * f;
    const bool inX = i >= 0 && i < nx, inY = j >= 0 && j < ny;
    if (inX && inY) return plane + (size_t(j) * nx + i) * 64;
    *edge = (inX || (i == nx && tx == T(0))) && (inY || (j == ny && ty == T(0)));
    return nullptr;
  }

  // S at a voxel with these coefficients.
  PINPOINT_HD T Value(const float* c) const {
#if PINPOINT_VECTOR_LANES
    if constexpr (std::is_same_v<T, float>) {
      detail::SplineRow16 s, w;
      PlaneSums(c, s);
      detail::LoadSplineRow(w, wxy);
      return detail::SumOfLanes(s * w);
    }
#endif
    T s[16];
    PlaneSums(c, s);
    T value = 0;
    for (int n = 0; n < 16; ++n) value += s[n] * wxy[n];
    return value;
  }

  // S and its slopes at a voxel with these coefficients; the value is formed as Value forms it.
  PINPOINT_HD SplineSample<T> Sample(const float* c) const {
#if PINPOINT_VECTOR_LANES
    if constexpr (std::is_same_v<T, float>) {
      detail::SplineRow16 s, c1, c2, c3, w, wdx, wdy;
      PlaneSums(c, s);
      detail::LoadSplineRow(c1, c + 16);
      detail::LoadSplineRow(c2, c + 32);
      detail::LoadSplineRow(c3, c + 48);
      const detail::SplineRow16 sd = c1 + c2 * dz[2] + c3 * dz[3];
      detail::LoadSplineRow(w, wxy);
      detail::LoadSplineRow(wdx, wdxy);
      detail::LoadSplineRow(wdy, wxdy);
      return {detail::SumOfLanes(s * w), detail::SumOfLanes(s * wdx), detail::SumOfLanes(s * wdy),
              detail::SumOfLanes(sd * w)};
    }
#endif
    T s[16], sd[16];
    PlaneSums(c, s);
    for (int n = 0; n < 16; ++n) sd[n] = T(c[n + 16]) + T(c[n + 32]) * dz[2] + T(c[n + 48]) * dz[3];
    SplineSample<T> r{0, 0, 0, 0};
    for (int n = 0; n < 16; ++n) {
      r.value += s[n] * wxy[n];
      r.du += s[n] * wdxy[n];
      r.dv += s[n] * wxdy[n];
      r.dw += sd[n] * wxy[n];
    }
    return r;
  }

 private:
  // The 16 sums over the voxel's z powers: s[a + 4 b] = sum_c coefficient(a, b, c) tz^c.
  PINPOINT_HD void PlaneSums(const float* c, T* s) const {
    for (int n = 0; n < 16; ++n)
      s[n] = T(c[n]) + T(c[n + 16]) * pz[1] + T(c[n + 32]) * pz[2] + T(c[n + 48]) * pz[3];
  }
#if PINPOINT_VECTOR_LANES
  void PlaneSums(const float* c, detail::SplineRow16& s) const {
    detail::SplineRow16 c0, c1, c2, c3;
    detail::LoadSplineRow(c0, c);
    detail::LoadSplineRow(c1, c + 16);
    detail::LoadSplineRow(c2, c + 32);
    detail::LoadSplineRow(c3, c + 48);
    s = c0 + c1 * pz[1] + c2 * pz[2] + c3 * pz[3];
  }
#endif
};

}  // namespace pinpoint
