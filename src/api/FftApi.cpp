// Exported batched FFTs of host arrays: complex values are float pairs (real, imaginary).

#include "analysis/BatchFFT.h"
#include "api/Guard.h"

#include <pinpoint/pinpoint.h>

namespace {
const pinpoint::float2* Complex(const float* p) {
  return reinterpret_cast<const pinpoint::float2*>(p);
}
pinpoint::float2* Complex(float* p) { return reinterpret_cast<pinpoint::float2*>(p); }
}  // namespace

extern "C" {

void FFT(const float* src, float* dst, int batchCount, int n, int forward) {
  pinpoint::api::Guarded("FFT", [&] {
    pinpoint::BatchFFT(Complex(src), Complex(dst), batchCount, n, forward != 0);
  });
}

void FFT2(const float* src, float* dst, int batchCount, int width, int height, int forward) {
  pinpoint::api::Guarded("FFT2", [&] {
    pinpoint::BatchFFT2(Complex(src), Complex(dst), batchCount, width, height, forward != 0);
  });
}

}  // extern "C"
