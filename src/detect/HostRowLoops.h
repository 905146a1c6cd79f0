#pragma once
// The host Target of the image operations, and the row pieces it is made of: per-pixel bodies over
// the rows of an image on the worker pool, separable passes folding blocks of consecutive pixels as
// SIMD vectors. Every pixel still folds its window in increasing order with the same
// single-precision operations as the per-pixel body, so the results equal the device form's to the
// bit. The detector's row form (RowDetection.cpp) chains the same pieces row by row.
//
// Host code only: the reducers run on GCC/Clang vector types, which device code cannot take.

#include "core/WorkerPool.h"
#include "detect/ImagePixelBodies.h"

#include <algorithm>
#include <cstring>

namespace pinpoint::image_ops {

// kPixels consecutive pixels of a row as kVectors vectors of kLanes floats. The vectors' folds are
// independent, so they overlap in the processor instead of waiting for each other.
struct PixelBlock {
  static constexpr int kLanes = 4;
  static constexpr int kVectors = 4;
  static constexpr int kPixels = kLanes * kVectors;
  typedef float Vector __attribute__((vector_size(kLanes * sizeof(float))));

  Vector v[kVectors];

  // Vector by vector: a copy of the whole block would keep it in memory instead of registers.
  static Vector LoadVector(const float* p) {
    Vector vector;
    std::memcpy(&vector, p, sizeof vector);
    return vector;
  }
  static PixelBlock Load(const float* p) {
    PixelBlock block;
    for (int q = 0; q < kVectors; ++q) block.v[q] = LoadVector(p + q * kLanes);
    return block;
  }
  void Store(float* p) const {
    for (int q = 0; q < kVectors; ++q) std::memcpy(p + q * kLanes, &v[q], sizeof v[q]);
  }
  static Vector Broadcast(float value) { return Vector{value, value, value, value}; }
};

// The fold of n pixels from `window` on, for each of the block's pixels (pixel j's window starts at
// window + j), not yet finished.
template <typename Reducer>
PixelBlock FoldAlongRow(const float* window, int n, const Reducer& reducer) {
  PixelBlock acc = PixelBlock::Load(window);
  for (int k = 1; k < n; ++k)
    for (int q = 0; q < PixelBlock::kVectors; ++q)
      acc.v[q] = reducer.Fold(acc.v[q], PixelBlock::LoadVector(window + k + q * PixelBlock::kLanes));
  return acc;
}

// The fold of the block at column x of rows rowAt(0), ..., rowAt(count - 1), in that order, not yet
// finished.
template <typename Reducer, typename RowAt>
PixelBlock FoldAcrossRows(const RowAt& rowAt, int count, int x, const Reducer& reducer) {
  PixelBlock acc = PixelBlock::Load(rowAt(0) + x);
  for (int i = 1; i < count; ++i) {
    const float* row = rowAt(i) + x;
    for (int q = 0; q < PixelBlock::kVectors; ++q)
      acc.v[q] = reducer.Fold(acc.v[q], PixelBlock::LoadVector(row + q * PixelBlock::kLanes));
  }
  return acc;
}

template <typename Reducer>
PixelBlock Finish(PixelBlock acc, int count, const Reducer& reducer) {
  for (int q = 0; q < PixelBlock::kVectors; ++q) acc.v[q] = reducer.Finish(acc.v[q], count);
  return acc;
}

// Row y of `image` as an image of one row.
inline PitchedImage<float> RowImage(const PitchedImage<float>& image, int y) {
  return {image.Row(y), image.pitch, image.width, 1};
}

// A pass along x over an image of one row: pixels whose whole window lies in the row go in
// blocks; the others (near the ends, or all of them when the window is longer than the row) take
// the per-pixel body.
template <typename Reducer>
void PassRowAlongX(const LinePassPixel<Reducer, Axis::X>& pass) {
  const int width = pass.src.width, n = pass.windowSize, back = n / 2;
  const int first = back, end = width - n + back + 1;  // inside windows: first <= x < end
  const float* in = pass.src.Row(0);
  float* out = pass.dst.Row(0);
  int x = first;
  for (; x + PixelBlock::kPixels <= end; x += PixelBlock::kPixels)
    Finish(FoldAlongRow(in + (x - back), n, pass.reducer), n, pass.reducer).Store(out + x);
  for (int p = 0; p < std::min(first, width); ++p) pass(p, 0);
  for (int p = std::max(x, first); p < width; ++p) pass(p, 0);
}

// Runs bodies on the host worker pool, a few rows per task.
struct OnHost {
  static constexpr int kRowsPerTask = 8;

  template <typename RowFn>
  static void Rows(int height, const RowFn& row) {
    const int tasks = (height + kRowsPerTask - 1) / kRowsPerTask;
    detail::ParallelFor(size_t(std::max(tasks, 0)), [&](size_t task) {
      const int begin = int(task) * kRowsPerTask, end = std::min(height, begin + kRowsPerTask);
      for (int y = begin; y < end; ++y) row(y);
    });
  }

  template <typename Body>
  void Pixels(int width, int height, const Body& body) const {
    // Local copies of the body and the bound per row: the compiler then knows that the body's
    // stores (ints, for a map of indices) change neither, and vectorises the row.
    Rows(height, [&body, width](int y) {
      const Body local = body;
      const int end = width;
      for (int x = 0; x < end; ++x) local(x, y);
    });
  }

  template <typename Reducer>
  void Pass(const LinePassPixel<Reducer, Axis::X>& pass) const {
    Rows(pass.src.height, [&](int y) {
      PassRowAlongX(LinePassPixel<Reducer, Axis::X>{RowImage(pass.src, y), RowImage(pass.dst, y),
                                                    pass.windowSize, pass.reducer});
    });
  }

  // Along y: every pixel of a row shares the window rows, so whole blocks fold row by row.
  template <typename Reducer>
  void Pass(const LinePassPixel<Reducer, Axis::Y>& pass) const {
    const int width = pass.src.width;
    Rows(pass.src.height, [&](int y) {
      const WindowRange w = ClippedWindow(y, pass.windowSize, pass.src.height);
      const auto rowAt = [&](int i) -> const float* { return pass.src.Row(w.begin + i); };
      float* out = pass.dst.Row(y);
      int x = 0;
      for (; x + PixelBlock::kPixels <= width; x += PixelBlock::kPixels)
        Finish(FoldAcrossRows(rowAt, w.end - w.begin, x, pass.reducer), w.end - w.begin,
               pass.reducer)
            .Store(out + x);
      for (; x < width; ++x) pass(x, y);
    });
  }
};

}  // namespace pinpoint::image_ops
