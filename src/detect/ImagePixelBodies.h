#pragma once
// Per-pixel bodies of the 2D image operations, written once for device threads and host loops.
//
// A separable pass folds the pixels of a window along one axis. For window size n and coordinate c
// on an axis of length L the window is [c - n/2, c - n/2 + n) clipped to [0, L): odd sizes are
// centred, even sizes reach one pixel further back than forward, and the border clips instead of
// padding. The fold starts with the window's first pixel and takes the others in increasing
// coordinate order; the host's row loops keep exactly that order, so both forms agree bit for bit.

#include "core/DeviceImage.h"
#include "core/HostDevice.h"

namespace pinpoint {

// Binary operations of the image operations (function objects, as the device code needs them).
// They take single floats, and on the host also vectors of floats (lane by lane).
struct Maximum {
  template <typename T>
  PINPOINT_HD T operator()(T a, T b) const {
    return a < b ? b : a;
  }
};
struct Minimum {
  template <typename T>
  PINPOINT_HD T operator()(T a, T b) const {
    return b < a ? b : a;
  }
};
struct Minus {
  template <typename T>
  PINPOINT_HD T operator()(T a, T b) const {
    return a - b;
  }
};
struct Plus {
  template <typename T>
  PINPOINT_HD T operator()(T a, T b) const {
    return a + b;
  }
};

struct WindowRange {
  int begin, end;  // half-open
};

PINPOINT_HD inline WindowRange ClippedWindow(int c, int windowSize, int length) {
  const int begin = c - windowSize / 2;
  const int end = begin + windowSize;
  return {begin < 0 ? 0 : begin, end > length ? length : end};
}

// Box filter: the window's sum divided once by its pixel count.
struct WindowMean {
  template <typename T>
  PINPOINT_HD T Fold(T sum, T value) const {
    return sum + value;
  }
  template <typename T>
  PINPOINT_HD T Finish(T sum, int count) const {
    return sum / float(count);
  }
};

// Comparison filter: the fold of the window with a binary operation (the maximum, for instance).
template <typename Op>
struct WindowFold {
  Op op;
  template <typename T>
  PINPOINT_HD T Fold(T acc, T value) const {
    return op(acc, value);
  }
  template <typename T>
  PINPOINT_HD T Finish(T acc, int) const {
    return acc;
  }
};

enum class Axis { X, Y };

// One output pixel of a separable pass along `axis`.
template <typename Reducer, Axis axis>
struct LinePassPixel {
  PitchedImage<float> src, dst;
  int windowSize;
  Reducer reducer;

  PINPOINT_HD float At(int x, int y, int i) const { return axis == Axis::X ? src(i, y) : src(x, i); }

  PINPOINT_HD void operator()(int x, int y) const {
    const WindowRange w = axis == Axis::X ? ClippedWindow(x, windowSize, src.width)
                                          : ClippedWindow(y, windowSize, src.height);
    float acc = At(x, y, w.begin);
    for (int i = w.begin + 1; i < w.end; ++i) acc = reducer.Fold(acc, At(x, y, i));
    dst(x, y) = reducer.Finish(acc, w.end - w.begin);
  }
};

// dst = op(a, b) pixel by pixel; dst may be a.
template <typename Op>
struct BinaryPixel {
  PitchedImage<float> a, b, dst;
  Op op;
  PINPOINT_HD void operator()(int x, int y) const { dst(x, y) = op(a(x, y), b(x, y)); }
};

}  // namespace pinpoint
