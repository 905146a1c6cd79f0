// Host form of the image operations.

#include "detect/HostImageOperations.h"

#include "detect/HostRowLoops.h"
#include "detect/ImageOperationSteps.h"

namespace pinpoint {

// Runs box filters, minimum and maximum filters and pixelwise operators on host images by handing
// the shared step templates the OnHost target, which spreads rows over the worker pool. A filter
// folds along x into scratch, then along y from scratch into dst, so dst may be src.
void UniformFilter2D(const HostImage<float>& src, HostImage<float>& scratch,
                     HostImage<float>& dst, int windowSize) {
  image_ops::SeparableFilter("UniformFilter2D", src, scratch, dst, windowSize, WindowMean{},
                             image_ops::OnHost{});
}

template <typename Op>
void ComparisonFilter2D(const HostImage<float>& src, HostImage<float>& scratch,
                        HostImage<float>& dst, int windowSize, Op op) {
  // At x = 0 a window of 4 is clipped to pixels 0 and 1; the fold needs no padding value.
  image_ops::SeparableFilter("ComparisonFilter2D", src, scratch, dst, windowSize,
                             WindowFold<Op>{op}, image_ops::OnHost{});
}

template <typename Op>
void ApplyBinaryOperator2D(const HostImage<float>& a, const HostImage<float>& b,
                           HostImage<float>& dst, Op op) {
  image_ops::BinaryOperation(a, b, dst, op, image_ops::OnHost{});
}

// The templates are defined only in this file, so an Op without an instantiation here fails to
// link.
template void ComparisonFilter2D(const HostImage<float>&, HostImage<float>&, HostImage<float>&,
                                 int, Maximum);
template void ComparisonFilter2D(const HostImage<float>&, HostImage<float>&, HostImage<float>&,
                                 int, Minimum);
template void ApplyBinaryOperator2D(const HostImage<float>&, const HostImage<float>&,
                                    HostImage<float>&, Minus);
template void ApplyBinaryOperator2D(const HostImage<float>&, const HostImage<float>&,
                                    HostImage<float>&, Plus);

}  // namespace pinpoint
