#pragma once
// The host form of the image operations (see ImageOperations.h for what they compute): on
// HostImages, on the worker pool, done when the call returns, with results equal to the device
// form's to the bit. Compiled once in HostImageOperations.cpp for the operations listed there.

#include "detect/HostImage.h"
#include "detect/ImagePixelBodies.h"

namespace pinpoint {

void UniformFilter2D(const HostImage<float>& src, HostImage<float>& scratch,
                     HostImage<float>& dst, int windowSize);

// Op: Maximum or Minimum.
template <typename Op>
void ComparisonFilter2D(const HostImage<float>& src, HostImage<float>& scratch,
                        HostImage<float>& dst, int windowSize, Op op);

// Op: Minus or Plus.
template <typename Op>
void ApplyBinaryOperator2D(const HostImage<float>& a, const HostImage<float>& b,
                           HostImage<float>& dst, Op op);

extern template void ComparisonFilter2D(const HostImage<float>&, HostImage<float>&,
                                        HostImage<float>&, int, Maximum);
extern template void ComparisonFilter2D(const HostImage<float>&, HostImage<float>&,
                                        HostImage<float>&, int, Minimum);
extern template void ApplyBinaryOperator2D(const HostImage<float>&, const HostImage<float>&,
                                           HostImage<float>&, Minus);
extern template void ApplyBinaryOperator2D(const HostImage<float>&, const HostImage<float>&,
                                           HostImage<float>&, Plus);

}  // namespace pinpoint
