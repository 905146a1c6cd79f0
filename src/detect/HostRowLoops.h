#pragma once
// The host Target of the image operations: per-pixel bodies over the rows of an image on the
// worker pool, separable passes folding blocks of consecutive pixels as SIMD vectors. Every pixel
// still folds its window in increasing order with the same single-precision operations as the
// per-pixel body, so the results equal the device form's to the bit.
//
// Host code only: the reducers run on GCC/Clang vector types, which device code cannot take.

#include "core/WorkerPool.h"
#include "detect/ImagePixelBodies.h"

#include <algorithm>
#include <cstring>

namespace pinpoint::image_ops {

// Runs bodies on the host worker pool, a few rows per task.
struct OnHost {
  static constexpr int kRowsPerTask = 8;
  static constexpr int kBlock = 16;  // pixels of a row folded together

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

  // Along x: pixels whose whole window lies in the row go in blocks; the others (near the ends,
  // or all of them when the window is longer than the row) take the per-pixel body.
  template <typename Reducer>
  void Pass(const LinePassPixel<Reducer, Axis::X>& pass) const {
    const int width = pass.src.width, n = pass.windowSize, back = n / 2;
    const int first = back, end = width - n + back + 1;  // inside windows: first <= x < end
    Rows(pass.src.height, [&](int y) {
      const float* in = pass.src.Row(y);
      float* out = pass.dst.Row(y);
      int x = first;
      for (; x + kBlock <= end; x += kBlock) {
        const float* window = in + (x - back);
        Vector acc[kVectors];
        for (int q = 0; q < kVectors; ++q) acc[q] = Load(window + q * kLanes);
        for (int k = 1; k < n; ++k)
          for (int q = 0; q < kVectors; ++q)
            acc[q] = pass.reducer.Fold(acc[q], Load(window + k + q * kLanes));
        for (int q = 0; q < kVectors; ++q)
          Store(out + x + q * kLanes, pass.reducer.Finish(acc[q], n));
      }
      for (int p = 0; p < std::min(first, width); ++p) pass(p, y);
      for (int p = std::max(x, first); p < width; ++p) pass(p, y);
    });
  }

  // Along y: every pixel of a row shares the window rows, so whole blocks fold row by row.
  template <typename Reducer>
  void Pass(const LinePassPixel<Reducer, Axis::Y>& pass) const {
    const int width = pass.src.width;
    Rows(pass.src.height, [&](int y) {
      const WindowRange w = ClippedWindow(y, pass.windowSize, pass.src.height);
      float* out = pass.dst.Row(y);
      int x = 0;
      for (; x + kBlock <= width; x += kBlock) {
        Vector acc[kVectors];
        const float* firstRow = pass.src.Row(w.begin) + x;
        for (int q = 0; q < kVectors; ++q) acc[q] = Load(firstRow + q * kLanes);
        for (int i = w.begin + 1; i < w.end; ++i) {
          const float* row = pass.src.Row(i) + x;
          for (int q = 0; q < kVectors; ++q) acc[q] = pass.reducer.Fold(acc[q], Load(row + q * kLanes));
        }
        for (int q = 0; q < kVectors; ++q)
          Store(out + x + q * kLanes, pass.reducer.Finish(acc[q], w.end - w.begin));
      }
      for (; x < width; ++x) pass(x, y);
    });
  }

 private:
  // A block is kVectors vectors of kLanes consecutive pixels; the vectors' folds are independent,
  // so they overlap in the processor instead of waiting for each other.
  static constexpr int kLanes = 4;
  static constexpr int kVectors = kBlock / kLanes;
  typedef float Vector __attribute__((vector_size(kLanes * sizeof(float))));
  static Vector Load(const float* p) {
    Vector v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static void Store(float* p, const Vector& v) { std::memcpy(p, &v, sizeof v); }
};

}  // namespace pinpoint::image_ops
