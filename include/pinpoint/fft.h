/* pinpoint - batched FFTs of host arrays. */
#ifndef PINPOINT_FFT_H
#define PINPOINT_FFT_H

#include "pinpoint/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ==== Analysis exports: FFTs ==== */

/* Batched complex FFTs of host arrays, computed on the device. Complex values are float pairs
 * (real, imaginary); batchCount arrays lie one after another. forward != 0: the unnormalised
 * forward transform, sum_j v[j] exp(-2 pi i jk/n); forward == 0: the inverse transform
 * (exp(+2 pi i jk/n)) divided by the number of values of one array. Zero counts do nothing;
 * negative counts or NULL arrays fail with a last error. */
PINPOINT_API void FFT(const float* src, float* dst, int batchCount, int n, int forward);
/* 2D arrays of height rows of width values (width along the contiguous axis). */
PINPOINT_API void FFT2(const float* src, float* dst, int batchCount, int width, int height,
                       int forward);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PINPOINT_FFT_H */
