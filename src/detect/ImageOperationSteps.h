#pragma once
// The argument checks and pass sequence shared by the device and host forms of the image
// operations (ImageOperations.h, HostImageOperations.h). A Target runs per-pixel bodies: Pass for a
// separable pass, Pixels for any other per-pixel body.

#include "core/StringUtil.h"
#include "detect/ImagePixelBodies.h"

#include <stdexcept>

namespace pinpoint::image_ops {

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

}  // namespace pinpoint::image_ops
