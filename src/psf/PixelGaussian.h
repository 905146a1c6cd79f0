#pragma once
// The pixel-integrated 1D Gaussian: the fraction of a unit-integral Gaussian (centre q, width s)
// that falls into pixel k, which spans [k - 1/2, k + 1/2], and its derivatives with respect to the
// centre and the width. Every Gaussian model is a product of two of these, one per axis.

#include "core/HostDevice.h"
#include "psf/FloatMath.h"

namespace pinpoint {

// One axis' factor of a pixel and its slopes with respect to the centre (dq) and the width (ds).
template <typename T>
struct PixelTerms {
  T e;
  T dq;
  T ds;
};

template <typename T>
class PixelGaussian {
 public:
  // pi in the model's precision; in float 2*pi rounds to 6.2831855.
  static constexpr T kPi = T(3.14159265358979323846);

  PINPOINT_HD PixelGaussian(T centre, T sigma)
      : centre_(centre),
        sigma_(sigma),
        invSqrt2Sigma_(T(1) / (fmath::Sqrt(T(2)) * sigma)),
        invSqrt2PiSigma_(T(1) / (fmath::Sqrt(T(2) * kPi) * sigma)) {}

  // E(k) = erf((k - q + 1/2) / (sqrt2 s)) / 2 - erf((k - q - 1/2) / (sqrt2 s)) / 2
  PINPOINT_HD T Integral(int k) const {
    const T d = T(k) - centre_;
    return T(0.5) * fmath::Erf((d + T(0.5)) * invSqrt2Sigma_) -
           T(0.5) * fmath::Erf((d - T(0.5)) * invSqrt2Sigma_);
  }

  // E(k) and dE/dq; ds is left 0.
  PINPOINT_HD PixelTerms<T> IntegralAndSlope(int k) const {
    const T d = T(k) - centre_;
    const T upper = (d + T(0.5)) * invSqrt2Sigma_;
    const T lower = (d - T(0.5)) * invSqrt2Sigma_;
    const T gUpper = fmath::Exp(-upper * upper);
    const T gLower = fmath::Exp(-lower * lower);
    return {T(0.5) * fmath::Erf(upper) - T(0.5) * fmath::Erf(lower),
            (gLower - gUpper) * invSqrt2PiSigma_, T(0)};
  }

  // E(k), dE/dq and dE/ds. The Gaussian factors exp(-u^2 / (2 s^2)) at the pixel edges
  // u = k - q -+ 1/2 serve both slopes.
  PINPOINT_HD PixelTerms<T> IntegralAndSlopes(int k) const {
    const T d = T(k) - centre_;
    const T upper = (d + T(0.5)) * invSqrt2Sigma_;
    const T lower = (d - T(0.5)) * invSqrt2Sigma_;
    const T gUpper = fmath::Exp(-upper * upper);
    const T gLower = fmath::Exp(-lower * lower);
    return {T(0.5) * fmath::Erf(upper) - T(0.5) * fmath::Erf(lower),
            (gLower - gUpper) * invSqrt2PiSigma_,
            ((d - T(0.5)) * gLower - (d + T(0.5)) * gUpper) * invSqrt2PiSigma_ / sigma_};
  }

 private:
  T centre_;
  T sigma_;
  T invSqrt2Sigma_;
  T invSqrt2PiSigma_;
};

// Visits the pixels of a roisize x roisize ROI in row-major order (rows outer, columns inner) and
// hands each its column's and its row's terms. Both are separable, so the column terms are computed
// once per evaluation and the row terms once per row; the per-pixel work is then a few products.
// The column cache is a fixed-size local (device threads cannot allocate); wider ROIs recompute
// the column terms per pixel, with identical results.
constexpr int kMaxCachedColumns = 32;

template <typename Terms, typename ColumnFn, typename RowFn, typename PixelFn>
PINPOINT_HD void ForEachSeparablePixel(int roisize, const ColumnFn& column, const RowFn& row,
                                       PixelFn&& pixel) {
  Terms columns[kMaxCachedColumns];
  const bool cached = roisize <= kMaxCachedColumns;
  if (cached)
    for (int c = 0; c < roisize; ++c) columns[c] = column(c);
  for (int r = 0; r < roisize; ++r) {
    const Terms rowTerms = row(r);
    for (int c = 0; c < roisize; ++c)
      pixel(r * roisize + c, cached ? columns[c] : column(c), rowTerms);
  }
}

}  // namespace pinpoint
