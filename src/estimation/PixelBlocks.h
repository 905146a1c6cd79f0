#pragma once
// Blocks of pixels in lanes (Lanes.h): how the per-pixel loops of the models and the estimator walk
// an image. A block tells which pixels its lanes hold; the consumer loads per-pixel inputs (the
// sample) through it, stores per-pixel outputs through it, and passes every per-pixel term of a sum
// through Keep, which zeroes the lanes that are not the block's own pixels.
//
//   RowBlock          lanes l = 0 ... L-1 hold the consecutive pixels p + l. A line of n >= L
//                     pixels is tiled from its start; the last block is moved back so that it ends
//                     with the line instead of running past it, and its first lanes, which repeat
//                     pixels of the block before, are dropped from sums. Stores write all lanes: a
//                     repeated pixel receives the same value again.
//   PartialRowBlock   a line shorter than the lanes: lanes 0 ... count-1 hold pixels p ... . Where
//                     the image goes on for a whole register past p (the rows of a ROI above
//                     its last), loads read the register at once and the lanes past the line
//                     hold the next pixels, which Keep drops; otherwise they read lane by lane.
//   SinglePixelBlock  one pixel, in every lane; lane 0 counts.
//
// Per-pixel callers (the model contract's f(p, mu, dmu)) are served by ForEachPixel, and by the
// free ComputeDerivatives / VisitExpectedValues / ComputeExpectedValue at the end of this file.

#include "core/HostDevice.h"
#include "core/Vector.h"
#include "estimation/Lanes.h"

#include <type_traits>
#include <utility>

namespace pinpoint {

template <typename T>
struct RowBlock {
  using V = Lanes<T>;
  int p;      // pixel of lane 0
  int first;  // lanes below repeat pixels of the previous block

  PINPOINT_HD V Load(const T* image) const { return V::Load(image + p); }
  PINPOINT_HD void Store(T* image, const V& x) const { x.Store(image + p); }
  PINPOINT_HD V Keep(const V& x) const { return x.KeepRange(first, V::size); }
  // f(pixel, lane) for the block's own pixels, in order.
  template <typename F>
  PINPOINT_HD void ForEachPixel(F&& f) const {
    for (int l = first; l < V::size; ++l) f(p + l, l);
  }
};

template <typename T>
struct PartialRowBlock {
  using V = Lanes<T>;
  int p;
  int count;
  bool wholeRegister = false;  // image[p ... p + size - 1] may be read

  PINPOINT_HD V Load(const T* image) const {
    if (wholeRegister) return V::Load(image + p);
    V x = V::Zero();
    for (int l = 0; l < count; ++l) x.v[l] = image[p + l];
    return x;
  }
  PINPOINT_HD void Store(T* image, const V& x) const {
    for (int l = 0; l < count; ++l) image[p + l] = x[l];
  }
  PINPOINT_HD V Keep(const V& x) const { return x.KeepRange(0, count); }
  template <typename F>
  PINPOINT_HD void ForEachPixel(F&& f) const {
    for (int l = 0; l < count; ++l) f(p + l, l);
  }
};

template <typename T>
struct SinglePixelBlock {
  using V = Lanes<T>;
  int p;

  PINPOINT_HD V Load(const T* image) const { return V::Broadcast(image[p]); }
  PINPOINT_HD void Store(T* image, const V& x) const { image[p] = x[0]; }
  PINPOINT_HD V Keep(const V& x) const { return x.KeepRange(0, 1); }
  template <typename F>
  PINPOINT_HD void ForEachPixel(F&& f) const {
    f(p, 0);
  }
};

// Tiles the line of n pixels starting at pixel `offset` with blocks: f(block, start), where start
// is the position in the line of the block's lane 0 (per-column tables are read from there).
// `readable` pixels from `offset` on belong to the image (n or more; the rest of the ROI after a
// row).
template <typename T, typename F>
PINPOINT_HD void ForEachBlockOfLine(int offset, int n, F&& f, int readable = 0) {
  constexpr int L = Lanes<T>::size;
  if (n < L) {
    if (n > 0) f(PartialRowBlock<T>{offset, n, readable >= L}, 0);
    return;
  }
  for (int c = 0; c < n; c += L) {
    const int start = c + L <= n ? c : n - L;
    f(RowBlock<T>{offset + start, c - start}, start);
  }
}

// The value of one lane of each parameter's derivative.
template <typename T, int K>
PINPOINT_HD Vector<T, K> LaneOf(const Vector<Lanes<T>, K>& d, int lane) {
  Vector<T, K> r;
  for (int k = 0; k < K; ++k) r[k] = d[k][lane];
  return r;
}

template <typename T, int K>
PINPOINT_HD Vector<Lanes<T>, K> BroadcastLanes(const Vector<T, K>& d) {
  Vector<Lanes<T>, K> r;
  for (int k = 0; k < K; ++k) r[k] = Lanes<T>::Broadcast(d[k]);
  return r;
}

// Models that visit their pixels in blocks (the Gaussian models) offer
//   VisitExpectedValueBlocks(theta, f(block, mu))   and
//   VisitDerivativeBlocks(theta, f(block, mu, dmu)), dmu a Vector<Lanes<T>, K>;
// models with only the per-pixel contract are visited one pixel per block.
template <typename Model, typename = void>
struct HasPixelBlocks : std::false_type {};

struct AnyBlockConsumer {
  template <typename... A>
  PINPOINT_HD void operator()(A&&...) const {}
};

template <typename Model>
struct HasPixelBlocks<Model,
                      std::void_t<decltype(std::declval<const Model&>().VisitDerivativeBlocks(
                          std::declval<const typename Model::Theta&>(), AnyBlockConsumer{}))>>
    : std::true_type {};

template <typename Model, typename F>
PINPOINT_HD void VisitDerivativeBlocks(const Model& model, const typename Model::Theta& theta,
                                       F&& f) {
  using T = typename Model::Scalar;
  if constexpr (HasPixelBlocks<Model>::value) {
    model.VisitDerivativeBlocks(theta, f);
  } else {
    model.ComputeDerivatives(theta, [&](int p, T mu, const typename Model::Theta& d) {
      f(SinglePixelBlock<T>{p}, Lanes<T>::Broadcast(mu), BroadcastLanes(d));
    });
  }
}

template <typename Model, typename F>
PINPOINT_HD void VisitExpectedValueBlocks(const Model& model, const typename Model::Theta& theta,
                                          F&& f) {
  using T = typename Model::Scalar;
  if constexpr (HasPixelBlocks<Model>::value) {
    model.VisitExpectedValueBlocks(theta, f);
  } else {
    model.VisitExpectedValues(
        theta, [&](int p, T mu) { f(SinglePixelBlock<T>{p}, Lanes<T>::Broadcast(mu)); });
  }
}

// The per-pixel operations of the model contract, for any model: block models are walked block by
// block, models with only the per-pixel members are asked directly.
template <typename Model, typename F>
PINPOINT_HD void ComputeDerivatives(const Model& model, const typename Model::Theta& theta, F&& f) {
  using T = typename Model::Scalar;
  if constexpr (HasPixelBlocks<Model>::value) {
    model.VisitDerivativeBlocks(
        theta, [&](const auto& block, const Lanes<T>& mu, const Vector<Lanes<T>, Model::K>& d) {
          block.ForEachPixel([&](int p, int lane) { f(p, mu[lane], LaneOf(d, lane)); });
        });
  } else {
    model.ComputeDerivatives(theta, f);
  }
}

template <typename Model, typename F>
PINPOINT_HD void VisitExpectedValues(const Model& model, const typename Model::Theta& theta,
                                     F&& f) {
  using T = typename Model::Scalar;
  if constexpr (HasPixelBlocks<Model>::value) {
    model.VisitExpectedValueBlocks(theta, [&](const auto& block, const Lanes<T>& mu) {
      block.ForEachPixel([&](int p, int lane) { f(p, mu[lane]); });
    });
  } else {
    model.VisitExpectedValues(theta, f);
  }
}

template <typename Model>
PINPOINT_HD void ComputeExpectedValue(const Model& model, const typename Model::Theta& theta,
                                      typename Model::Scalar* image) {
  using T = typename Model::Scalar;
  if constexpr (HasPixelBlocks<Model>::value) {
    model.VisitExpectedValueBlocks(
        theta, [&](const auto& block, const Lanes<T>& mu) { block.Store(image, mu); });
  } else {
    model.ComputeExpectedValue(theta, image);
  }
}

}  // namespace pinpoint
