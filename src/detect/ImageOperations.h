#pragma once
// General 2D image operations, each one pass (or two separable passes) over the source image's
// width x height, with an output of the same size:
//
//   UniformFilter2D(src, scratch, dst, n)          box filter of window n (mean over the window)
//   ComparisonFilter2D(src, scratch, dst, n, op)   fold of the window with op (Maximum: max filter)
//   ApplyBinaryOperator2D(a, b, dst, op)           dst = op(a, b); dst may be a
//
// This is the device form, on DeviceImages, queued on a stream: one device thread per pixel in
// 16 x 16 blocks, a failed launch throws DeviceError. The host form (HostImageOperations.h) gives
// the same results to the bit. Windows are clipped at the border (see ImagePixelBodies.h). A window
// size below 1, images of different sizes, or a scratch image that is also the source or
// destination throw std::invalid_argument before anything is queued.
// Include from .cu files only (device launches).

#include "core/DeviceError.h"
#include "core/DeviceImage.h"
#include "core/Dispatch.h"
#include "detect/HostImageOperations.h"
#include "detect/ImageOperationSteps.h"
#include "detect/ImagePixelBodies.h"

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

}  // namespace image_ops

inline void UniformFilter2D(const DeviceImage<float>& src, DeviceImage<float>& scratch,
                            DeviceImage<float>& dst, int windowSize, device::Stream stream) {
  image_ops::SeparableFilter("UniformFilter2D", src, scratch, dst, windowSize, WindowMean{},
                             image_ops::OnDevice{stream});
}

template <typename Op>
void ComparisonFilter2D(const DeviceImage<float>& src, DeviceImage<float>& scratch,
                        DeviceImage<float>& dst, int windowSize, Op op, device::Stream stream) {
  image_ops::SeparableFilter("ComparisonFilter2D", src, scratch, dst, windowSize,
                             WindowFold<Op>{op}, image_ops::OnDevice{stream});
}

template <typename Op>
void ApplyBinaryOperator2D(const DeviceImage<float>& a, const DeviceImage<float>& b,
                           DeviceImage<float>& dst, Op op, device::Stream stream) {
  image_ops::BinaryOperation(a, b, dst, op, image_ops::OnDevice{stream});
}

}  // namespace pinpoint
