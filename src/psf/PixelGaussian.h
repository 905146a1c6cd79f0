#pragma once
// The pixel-integrated 1D Gaussian: the fraction of a unit-integral Gaussian (centre q, width s)
// that falls into pixel k, which spans [k - 1/2, k + 1/2], and its derivatives with respect to the
// centre and the width. Every Gaussian model is a product of two of these, one per axis.
//
//   E(k)     = erf((k - q + 1/2) / (sqrt2 s)) / 2 - erf((k - q - 1/2) / (sqrt2 s)) / 2
//   dE/dq    = (G(k - q - 1/2) - G(k - q + 1/2)) / (sqrt(2 pi) s)
//   dE/ds    = ((k - q - 1/2) G(k - q - 1/2) - (k - q + 1/2) G(k - q + 1/2)) / (sqrt(2 pi) s^2)
//   G(u)     = exp(-u^2 / (2 s^2))
//
// Everything is a function of the pixel edges, and pixel k's upper edge is pixel k+1's lower edge:
// a row of n pixels needs the erf (and Gaussian) of n + 1 edges, not 2n. Those transcendental
// functions are most of the cost of a model evaluation.

#include "core/HostDevice.h"
#include "psf/FloatMath.h"
#include "psf/Lanes.h"
#include "psf/PixelBlocks.h"

namespace pinpoint {

// One axis' factor of a pixel and its slopes with respect to the centre (dq) and the width (ds,
// times the width scale of the PixelGaussian). Unrequested slopes are 0.
template <typename T>
struct PixelTerms {
  T e;
  T dq;
  T ds;
};

// What a PixelGaussian evaluates: the integral only, also the centre slope, or both slopes.
enum class PixelTermSet { Integral, CentreSlope, BothSlopes };

// One axis' terms for pixels 0 ... n-1 in separate arrays, so that consecutive pixels load as lanes.
// Entries from n up to a whole number of lanes are zero (a narrow ROI's row is one partial block).
constexpr int kMaxTabulatedPixels = 32;

template <typename T>
struct AxisTable {
  T e[kMaxTabulatedPixels];
  T dq[kMaxTabulatedPixels];
  T ds[kMaxTabulatedPixels];

  PINPOINT_HD void Set(int k, const PixelTerms<T>& t) {
    e[k] = t.e;
    dq[k] = t.dq;
    ds[k] = t.ds;
  }

  // Pixel k; unrequested slopes are 0.
  template <PixelTermSet Set>
  PINPOINT_HD PixelTerms<T> At(int k) const {
    return {e[k], Set == PixelTermSet::Integral ? T(0) : dq[k],
            Set == PixelTermSet::BothSlopes ? ds[k] : T(0)};
  }

  // Pixels k ... k+L-1 in lanes.
  template <PixelTermSet Set>
  PINPOINT_HD PixelTerms<Lanes<T>> LanesAt(int k) const {
    using V = Lanes<T>;
    return {V::Load(e + k), Set == PixelTermSet::Integral ? V::Zero() : V::Load(dq + k),
            Set == PixelTermSet::BothSlopes ? V::Load(ds + k) : V::Zero()};
  }
};

template <typename T>
class PixelGaussian {
 public:
  // pi in the model's precision; in float 2*pi rounds to 6.2831855.
  static constexpr T kPi = T(3.14159265358979323846);

  // widthScale multiplies ds (a chain-rule factor such as dsigma/dz; 1 for dE/ds itself).
  PINPOINT_HD PixelGaussian(T centre, T sigma, T widthScale = T(1))
      : centre_(centre),
        invSqrt2Sigma_(T(1) / (fmath::Sqrt(T(2)) * sigma)),
        invSqrt2PiSigma_(T(1) / (fmath::Sqrt(T(2) * kPi) * sigma)),
        dsScale_(widthScale / sigma) {}

  // The terms of pixel k.
  template <PixelTermSet Set>
  PINPOINT_HD PixelTerms<T> At(int k) const {
    return Combine<Set>(EdgeAt<Set>(k), EdgeAt<Set>(k + 1));
  }

  // The terms of pixels 0 ... n-1 (n <= kMaxTabulatedPixels) into `table`, sharing the edges
  // between neighbours; equal to At(k) for each.
  template <PixelTermSet Set>
  PINPOINT_HD void Fill(AxisTable<T>& table, int n) const {
    Edge lower = EdgeAt<Set>(0);
    for (int k = 0; k < n; ++k) {
      const Edge upper = EdgeAt<Set>(k + 1);
      table.Set(k, Combine<Set>(lower, upper));
      lower = upper;
    }
    for (int k = n; k < Lanes<T>::size; ++k) table.Set(k, PixelTerms<T>{T(0), T(0), T(0)});
  }

 private:
  struct Edge {
    T u;    // position of the edge relative to the centre
    T erf;  // erf(u / (sqrt2 s))
    T g;    // G(u), when a slope is wanted
  };

  // Edge j is the lower edge of pixel j.
  template <PixelTermSet Set>
  PINPOINT_HD Edge EdgeAt(int j) const {
    const T u = T(j) - centre_ - T(0.5);
    const T a = u * invSqrt2Sigma_;
    return {u, fmath::Erf(a), Set == PixelTermSet::Integral ? T(0) : fmath::Exp(-a * a)};
  }

  template <PixelTermSet Set>
  PINPOINT_HD PixelTerms<T> Combine(const Edge& lower, const Edge& upper) const {
    PixelTerms<T> t{T(0.5) * upper.erf - T(0.5) * lower.erf, T(0), T(0)};
    if (Set != PixelTermSet::Integral) t.dq = (lower.g - upper.g) * invSqrt2PiSigma_;
    if (Set == PixelTermSet::BothSlopes)
      t.ds = (lower.u * lower.g - upper.u * upper.g) * invSqrt2PiSigma_ * dsScale_;
    return t;
  }

  T centre_;
  T invSqrt2Sigma_;
  T invSqrt2PiSigma_;
  T dsScale_;
};

template <typename T>
PINPOINT_HD PixelTerms<Lanes<T>> BroadcastTerms(const PixelTerms<T>& t) {
  return {Lanes<T>::Broadcast(t.e), Lanes<T>::Broadcast(t.dq), Lanes<T>::Broadcast(t.ds)};
}

// Visits a roisize x roisize ROI in blocks of pixels (PixelBlocks.h), rows outer and each row's
// blocks in column order: f(block, column terms in lanes, row terms). Both axes are tabulated once
// per evaluation in fixed-size locals (device threads cannot allocate); ROIs wider than the tables
// evaluate each column per pixel and each row once, one pixel per block, with identical values.
template <PixelTermSet Set, typename T, typename BlockFn>
PINPOINT_HD void ForEachSeparablePixelBlock(int roisize, const PixelGaussian<T>& gx,
                                            const PixelGaussian<T>& gy, BlockFn&& f) {
  if (roisize <= kMaxTabulatedPixels) {
    AxisTable<T> columns, rows;
    gx.template Fill<Set>(columns, roisize);
    gy.template Fill<Set>(rows, roisize);
    for (int r = 0; r < roisize; ++r) {
      const PixelTerms<T> row = rows.template At<Set>(r);
      ForEachBlockOfLine<T>(r * roisize, roisize, [&](const auto& block, int start) {
        f(block, columns.template LanesAt<Set>(start), row);
      });
    }
    return;
  }
  for (int r = 0; r < roisize; ++r) {
    const PixelTerms<T> row = gy.template At<Set>(r);
    for (int c = 0; c < roisize; ++c)
      f(SinglePixelBlock<T>{r * roisize + c}, BroadcastTerms(gx.template At<Set>(c)), row);
  }
}

}  // namespace pinpoint
