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
// a row of n pixels needs the erf (and Gaussian) of n + 1 edges, not 2n. The edges of a row are
// evaluated in lanes, a register of them at once, and each erf reuses its edge's Gaussian.

#include "core/HostDevice.h"
#include "estimation/FloatMath.h"
#include "estimation/Lanes.h"
#include "estimation/PixelBlocks.h"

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

// One axis' terms for N consecutive pixels, each term in its own array so that consecutive pixels
// load as lanes. Only the requested terms have storage: the tables are fixed-size locals of the
// per-spot code, which a device thread keeps in local memory.
template <typename T, PixelTermSet Set, int N>
struct AxisTable {
  static constexpr bool kDq = Set != PixelTermSet::Integral;
  static constexpr bool kDs = Set == PixelTermSet::BothSlopes;

  T e[N];
  T dq[kDq ? N : 1];
  T ds[kDs ? N : 1];

  // Pixel k; unrequested slopes are 0.
  PINPOINT_HD PixelTerms<T> At(int k) const {
    PixelTerms<T> t{e[k], T(0), T(0)};
    if constexpr (kDq) t.dq = dq[k];
    if constexpr (kDs) t.ds = ds[k];
    return t;
  }

  // Pixels k ... k+L-1 in lanes.
  PINPOINT_HD PixelTerms<Lanes<T>> LanesAt(int k) const {
    using V = Lanes<T>;
    PixelTerms<V> t{V::Load(e + k), V::Zero(), V::Zero()};
    if constexpr (kDq) t.dq = V::Load(dq + k);
    if constexpr (kDs) t.ds = V::Load(ds + k);
    return t;
  }

  PINPOINT_HD void StoreLanes(int k, const PixelTerms<Lanes<T>>& t) {
    t.e.Store(e + k);
    if constexpr (kDq) t.dq.Store(dq + k);
    if constexpr (kDs) t.ds.Store(ds + k);
  }
};

// ROIs up to this side have both axes tabulated.
constexpr int kMaxTabulatedPixels = 32;

// A table PixelGaussian::Fill can fill with up to MaxPixels pixels: Fill works in place and writes
// the edges of whole registers of lanes, up to one register past the last pixel.
template <typename T, PixelTermSet Set, int MaxPixels>
using FillableAxisTable = AxisTable<T, Set, MaxPixels + Lanes<T>::size>;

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
    return Combine<Set>(EdgesAt<Set>(T(k)), EdgesAt<Set>(T(k + 1)));
  }

  // The terms of pixels 0 ... n-1 into a FillableAxisTable for at least n pixels, sharing the
  // edges between neighbours and evaluating them in lanes; equal to At(k) for each. The entries
  // that follow up to a whole number of lanes hold the terms of the pixels past the ROI. In place,
  // so that no second table of the edges is needed: the table first receives the edges (erf in e,
  // G in dq, the edge position in ds, as far as the terms need them), then each register of pixels
  // overwrites its own lower edges after reading its upper ones, the last of which is the next
  // register's first.
  template <PixelTermSet Set, int N>
  PINPOINT_HD void Fill(AxisTable<T, Set, N>& table, int n) const {
    using V = Lanes<T>;
    constexpr int L = V::size;
    const int end = (n + L - 1) / L * L;
    for (int j = 0; j <= end; j += L) {  // edges 0 ... end
      const Edges<V> edges = EdgesAt<Set>(V::Index() + T(j));
      table.StoreLanes(j, {edges.erf, edges.g, edges.u});
    }
    auto edgesAt = [&](int j) {
      const PixelTerms<V> stored = table.LanesAt(j);
      return Edges<V>{stored.ds, stored.e, stored.dq};
    };
    for (int k = 0; k < end; k += L) table.StoreLanes(k, Combine<Set>(edgesAt(k), edgesAt(k + 1)));
  }

 private:
  // Values at pixel edges (V: one edge or lanes of them).
  template <typename V>
  struct Edges {
    V u;    // position of the edge relative to the centre
    V erf;  // erf(u / (sqrt2 s))
    V g;    // G(u), when a slope is wanted
  };

  // Edge j is the lower edge of pixel j.
  template <PixelTermSet Set, typename V>
  PINPOINT_HD Edges<V> EdgesAt(const V& j) const {
    const V u = j - centre_ - T(0.5);
    const V a = u * invSqrt2Sigma_;
    Edges<V> edges{u, a, a};
    if (Set == PixelTermSet::Integral) {
      edges.erf = fmath::Erf(a);
      edges.g = ZeroLike(a);
    } else {
      fmath::ErfAndGauss(a, edges.erf, edges.g);
    }
    return edges;
  }

  template <PixelTermSet Set, typename V>
  PINPOINT_HD PixelTerms<V> Combine(const Edges<V>& lower, const Edges<V>& upper) const {
    PixelTerms<V> t{T(0.5) * upper.erf - T(0.5) * lower.erf, ZeroLike(lower.u), ZeroLike(lower.u)};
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

// Visits a roisize x roisize ROI of a separable Gaussian in blocks of pixels (PixelBlocks.h), rows
// outer and each row's blocks in column order: f(block, column terms in lanes, row terms). Pixel
// (c, r) is sample index offset + r * roisize + c, so a model whose sample holds several images of
// the same spot (one per frame) visits each at its own offset. From the axis tables (roisize <=
// kMaxTabulatedPixels):
template <typename T, PixelTermSet Set, int N, typename BlockFn>
PINPOINT_HD void ForEachTabulatedPixelBlock(int roisize, int offset,
                                            const AxisTable<T, Set, N>& columns,
                                            const AxisTable<T, Set, N>& rows, BlockFn&& f) {
  for (int r = 0; r < roisize; ++r) {
    const PixelTerms<T> row = rows.At(r);
    ForEachBlockOfLine<T>(
        offset + r * roisize, roisize,
        [&](const auto& block, int start) { f(block, columns.LanesAt(start), row); },
        (roisize - r) * roisize);
  }
}

// Without tables, for ROIs wider than them: each column evaluated per pixel and each row once, one
// pixel per block, with identical values.
template <PixelTermSet Set, typename T, typename BlockFn>
PINPOINT_HD void ForEachUntabulatedPixelBlock(int roisize, int offset, const PixelGaussian<T>& gx,
                                              const PixelGaussian<T>& gy, BlockFn&& f) {
  for (int r = 0; r < roisize; ++r) {
    const PixelTerms<T> row = gy.template At<Set>(r);
    for (int c = 0; c < roisize; ++c)
      f(SinglePixelBlock<T>{offset + r * roisize + c}, BroadcastTerms(gx.template At<Set>(c)), row);
  }
}

// One ROI (offset 0), its axes tabulated in fixed-size locals (device threads cannot allocate).
template <PixelTermSet Set, typename T, typename BlockFn>
PINPOINT_HD void ForEachSeparablePixelBlock(int roisize, const PixelGaussian<T>& gx,
                                            const PixelGaussian<T>& gy, BlockFn&& f) {
  if (roisize <= kMaxTabulatedPixels) {
    FillableAxisTable<T, Set, kMaxTabulatedPixels> columns, rows;
    gx.template Fill<Set>(columns, roisize);
    gy.template Fill<Set>(rows, roisize);
    ForEachTabulatedPixelBlock(roisize, 0, columns, rows, f);
    return;
  }
  ForEachUntabulatedPixelBlock<Set>(roisize, 0, gx, gy, f);
}

// The same spot in several images: the axes are evaluated once, and ForEachBlock visits one image
// at the given offset.
template <PixelTermSet Set, typename T>
class SeparablePixelTerms {
 public:
  PINPOINT_HD SeparablePixelTerms(int roisize, const PixelGaussian<T>& gx,
                                  const PixelGaussian<T>& gy)
      : roisize_(roisize), gx_(gx), gy_(gy) {
    if (Tabulated()) {
      gx.template Fill<Set>(columns_, roisize);
      gy.template Fill<Set>(rows_, roisize);
    }
  }

  template <typename BlockFn>
  PINPOINT_HD void ForEachBlock(int offset, BlockFn&& f) const {
    if (Tabulated())
      ForEachTabulatedPixelBlock(roisize_, offset, columns_, rows_, f);
    else
      ForEachUntabulatedPixelBlock<Set>(roisize_, offset, gx_, gy_, f);
  }

 private:
  PINPOINT_HD bool Tabulated() const { return roisize_ <= kMaxTabulatedPixels; }

  int roisize_;
  PixelGaussian<T> gx_, gy_;
  FillableAxisTable<T, Set, kMaxTabulatedPixels> columns_, rows_;
};

}  // namespace pinpoint
