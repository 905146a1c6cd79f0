#pragma once
// General 2D image operations, each one pass (or two separable passes) over the source image's
// width x height, with an output of the same size:
//
//   UniformFilter2D(src, scratch, dst, n)          box filter of window n (mean over the window)
//   ComparisonFilter2D(src, scratch, dst, n, op)   fold of the window with op (Maximum: max filter)
//   ApplyBinaryOperator2D(a, b, dst, op)           dst = op(a, b); dst may be a
//
// Each comes in two forms with the same results to the bit: on DeviceImages, queued on a stream
// (one device thread per pixel, 16 x 16 blocks; a failed launch throws DeviceError), and on
// HostImages, done on the worker pool before returning. Windows are clipped at the border (see
// ImagePixelBodies.h). A window size below 1, images of different sizes, or a scratch image that
// is also the source or destination throw std::invalid_argument before anything runs.
//
// The host form folds blocks of consecutive pixels of a row together as vectors; every pixel still
// folds its window in increasing order, with the same single-precision operations.
// Include from .cu files only (device launches).

#include "core/DeviceError.h"
#include "core/DeviceImage.h"
#include "core/Dispatch.h"
#include "core/StringUtil.h"
#include "core/WorkerPool.h"
#include "detect/HostImage.h"
#include "detect/ImagePixelBodies.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace pinpoint {
namespace image_ops {

// Runs bodies on the device, queued on one stream.
struct OnDevice {
  device::Stream stream;

  template <typename Body>
  void Pixels(int width, int height, const Body& body) const {
    if (width <= 0 || height <= 0) return;
    CUDA_LambdaKernel2D(width, height, body, 0, stream);
    CheckCUDAError(device::GetLastError());
  }
  template <typename Reducer, Axis axis>
  void Pass(const LinePassPixel<Reducer, axis>& pass) const {
    Pixels(pass.src.width, pass.src.height, pass);
  }
};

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

template <typename A, typename B>
void RequireSameSize(const char* operation, const A& a, const B& b) {
  if (a.width != b.width || a.height != b.height)
    throw std::invalid_argument(SPrintf("%s: images of %d x %d and %d x %d pixels", operation,
                                        a.width, a.height, b.width, b.height));
}

template <typename Image, typename Target, typename Reducer>
void SeparableFilter(const char* operation, const Image& src, Image& scratch, Image& dst,
                     int windowSize, const Reducer& reducer, const Target& target) {
  if (windowSize < 1)
    throw std::invalid_argument(
        SPrintf("%s: window size must be at least 1, got %d", operation, windowSize));
  RequireSameSize(operation, src, scratch);
  RequireSameSize(operation, src, dst);
  if (&scratch == &src || &scratch == &dst)
    throw std::invalid_argument(SPrintf("%s: the scratch image must be a third image", operation));
  target.Pass(LinePassPixel<Reducer, Axis::X>{src.View(), scratch.View(), windowSize, reducer});
  target.Pass(LinePassPixel<Reducer, Axis::Y>{scratch.View(), dst.View(), windowSize, reducer});
}

template <typename Image, typename Target, typename Op>
void BinaryOperation(const Image& a, const Image& b, Image& dst, const Op& op,
                     const Target& target) {
  RequireSameSize("ApplyBinaryOperator2D", a, b);
  RequireSameSize("ApplyBinaryOperator2D", a, dst);
  target.Pixels(a.width, a.height, BinaryPixel<Op>{a.View(), b.View(), dst.View(), op});
}

}  // namespace image_ops

inline void UniformFilter2D(const DeviceImage<float>& src, DeviceImage<float>& scratch,
                            DeviceImage<float>& dst, int windowSize, device::Stream stream) {
  image_ops::SeparableFilter("UniformFilter2D", src, scratch, dst, windowSize, WindowMean{},
                             image_ops::OnDevice{stream});
}
inline void UniformFilter2D(const HostImage<float>& src, HostImage<float>& scratch,
                            HostImage<float>& dst, int windowSize) {
  image_ops::SeparableFilter("UniformFilter2D", src, scratch, dst, windowSize, WindowMean{},
                             image_ops::OnHost{});
}

template <typename Op>
void ComparisonFilter2D(const DeviceImage<float>& src, DeviceImage<float>& scratch,
                        DeviceImage<float>& dst, int windowSize, Op op, device::Stream stream) {
  image_ops::SeparableFilter("ComparisonFilter2D", src, scratch, dst, windowSize,
                             WindowFold<Op>{op}, image_ops::OnDevice{stream});
}
template <typename Op>
void ComparisonFilter2D(const HostImage<float>& src, HostImage<float>& scratch,
                        HostImage<float>& dst, int windowSize, Op op) {
  image_ops::SeparableFilter("ComparisonFilter2D", src, scratch, dst, windowSize,
                             WindowFold<Op>{op}, image_ops::OnHost{});
}

template <typename Op>
void ApplyBinaryOperator2D(const DeviceImage<float>& a, const DeviceImage<float>& b,
                           DeviceImage<float>& dst, Op op, device::Stream stream) {
  image_ops::BinaryOperation(a, b, dst, op, image_ops::OnDevice{stream});
}
template <typename Op>
void ApplyBinaryOperator2D(const HostImage<float>& a, const HostImage<float>& b,
                           HostImage<float>& dst, Op op) {
  image_ops::BinaryOperation(a, b, dst, op, image_ops::OnHost{});
}

}  // namespace pinpoint
