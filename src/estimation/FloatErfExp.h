#pragma once
// exp, erf and log in single precision for lanes of floats (Lanes.h), branch-free so that the host
// compiler evaluates a whole register of pixel edges at once; device threads run the same code on
// one lane. The models need erf(a) and exp(-a^2) of every pixel edge: ErfAndGauss returns both and
// computes the exponential once; the log-likelihood needs the log of every pixel's expected value.
//
// Accuracy, against double-precision references over every float (checked exhaustively once;
// FloatErfExpTest checks a sweep of every binade):
//   ExpLanes   within 1.4 ulps; results below the smallest normal float are within 1.4 of the
//              subnormal spacing; overflow gives +inf, -inf gives 0, NaN stays NaN.
//   ErfLanes   within 1.4 ulps; odd, exactly +-1 from |x| = 3.95 on, NaN stays NaN.
//   LogLanes   within 3 ulps (2.6 in the sweep of FloatErfExpTest); subnormals included, 0 gives
//              -inf, +inf stays +inf, negative values and NaN give NaN.
// The polynomials are fits on the intervals named below (Chebyshev interpolation in high
// precision, coefficients rounded to float).

#include "core/HostDevice.h"
#include "estimation/Lanes.h"

#include <cmath>
#include <cstdint>

namespace pinpoint::fmath {

namespace detail {

// c[0] + c[1] x + ... + c[N-1] x^(N-1) by Horner's rule.
template <int L, int N>
PINPOINT_HD inline Lanes<float, L> Polynomial(const Lanes<float, L>& x, const float (&c)[N]) {
  Lanes<float, L> p = Lanes<float, L>::Broadcast(c[N - 1]);
  for (int i = N - 2; i >= 0; --i) p = p * x + c[i];
  return p;
}

template <int L>
PINPOINT_HD inline Lanes<float, L> WithSignOf(const Lanes<float, L>& magnitude,
                                              const Lanes<float, L>& sign) {
  using I = Lanes<int32_t, L>;
  const I m = BitCast<int32_t>(magnitude) & I::Broadcast(0x7fffffff);
  const I s = BitCast<int32_t>(sign) & I::Broadcast(int32_t(0x80000000u));
  return BitCast<float>(m | s);
}

}  // namespace detail

// exp(x) = 2^k exp(r), k = round(x / ln 2), r = x - k ln 2 in [-ln2/2, ln2/2] (ln 2 split in two
// parts so that k ln2_hi is exact); exp(r) by a degree-6 polynomial. 2^k is applied in two halves
// so that results down to the subnormals come out right.
template <int L>
PINPOINT_HD inline Lanes<float, L> ExpLanes(const Lanes<float, L>& x) {
  using V = Lanes<float, L>;
  using I = Lanes<int32_t, L>;
  constexpr float kRound = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
  // exp(r) on [-0.3467, 0.3467], lowest degree first.
  constexpr float kExpR[7] = {
      1.0f, 1.0f, 5.000000047e-01f, 1.666641522e-01f, 4.166635253e-02f, 8.375150570e-03f,
      1.394113862e-03f};
  const V xc = x.AtLeast(-104.0f).AtMost(89.0f);  // beyond: 0 and +inf anyway
  const V t = xc * 1.44269504f + kRound;
  const V k = t - kRound;
  const V r = (xc - k * 0.693359375f) - k * -2.12194440e-4f;
  const I ki = BitCast<int32_t>(t) - BitCast<int32_t>(V::Broadcast(kRound));
  const I k1 = ki >> 1, k2 = ki - k1;
  const V scale1 = BitCast<float>((k1 + 127) << 23), scale2 = BitCast<float>((k2 + 127) << 23);
  return x.NaNOr(detail::Polynomial(r, kExpR) * scale1 * scale2);
}

// erf(x) and exp(-x^2). |x| < 1: erf = x + x E(x^2), E a degree-6 polynomial on [0, 1]. |x| >= 1:
// erf = +-(1 - exp(-x^2) Q(|x|)), Q(x) = erfc(x) exp(x^2) by a degree-12 polynomial of
// y = (x - 2.475) / 1.475 on [1, 3.95]; past 3.95, erfc is below half an ulp of 1.
template <int L>
PINPOINT_HD inline void ErfAndGaussLanes(const Lanes<float, L>& x, Lanes<float, L>& erf,
                                         Lanes<float, L>& gauss) {
  using V = Lanes<float, L>;
  // E(t) - 1 on [0, 1] and Q(y) on [-1, 1], lowest degree first.
  constexpr float kSmall[7] = {1.28379166e-01f,   -3.761262667e-01f, 1.128359472e-01f,
                               -2.685421201e-02f, 5.189087423e-03f,  -8.016864287e-04f,
                               7.875875063e-05f};
  constexpr float kLarge[13] = {
      2.126807600e-01f,  -1.115238597e-01f, 5.558173615e-02f,  -2.648438547e-02f, 1.212102011e-02f,
      -5.345309295e-03f, 2.281112828e-03f,  -9.538181861e-04f, 3.828949665e-04f,  -1.330148071e-04f,
      5.133071465e-05f,  -3.264500196e-05f, 1.168743946e-05f};
  const V x2 = x * x;
  gauss = ExpLanes(x2 * -1.0f);
  const V magnitude =
      BitCast<float>(BitCast<int32_t>(x) & Lanes<int32_t, L>::Broadcast(0x7fffffff));
  const V small = x + x * detail::Polynomial(x2, kSmall);
  const V y = (magnitude.AtMost(3.95f) - 2.475f) * (1.0f / 1.475f);
  const V large = detail::WithSignOf(1.0f - gauss * detail::Polynomial(y, kLarge), x);
  erf = V::WhereLess(magnitude, V::Broadcast(1.0f), small, large);
}

template <int L>
PINPOINT_HD inline Lanes<float, L> ErfLanes(const Lanes<float, L>& x) {
  Lanes<float, L> erf, gauss;
  ErfAndGaussLanes(x, erf, gauss);
  return erf;
}

// log(x) = e ln2 + log(m), x = m 2^e with m in [sqrt(1/2), sqrt(2)) (subnormals scaled by 2^23
// first); log(m) = 2 atanh(s), s = (m - 1) / (m + 1) in [-0.1716, 0.1716], by its odd series up
// to s^9 (the first term left out, 2 s^11 / 11, is below 1e-9 of the result). ln 2 is split in
// two parts so that e ln2_hi is exact.
template <int L>
PINPOINT_HD inline Lanes<float, L> LogLanes(const Lanes<float, L>& x) {
  using V = Lanes<float, L>;
  using I = Lanes<int32_t, L>;
  constexpr float kMinNormal = 1.17549435e-38f;
  constexpr float kSeries[5] = {2.0f, 0.666666667f, 0.4f, 0.285714286f, 0.222222222f};
  const V tiny = V::WhereLess(x, V::Broadcast(kMinNormal), V::Broadcast(1.0f), V::Zero());
  const V scaled = x * (1.0f + tiny * 8388607.0f);  // 2^23 for subnormals
  // The sign bit cleared (negative x give NaN below), so the integer steps cannot overflow; the
  // exponent, negative below sqrt(1/2), is scaled by a product (a left shift of a negative value
  // is undefined).
  const I bits = BitCast<int32_t>(scaled) & 0x7fffffff;
  const I e = (bits - I::Broadcast(0x3f3504f3)) >> 23;
  const V m = BitCast<float>(bits - e * (1 << 23));
  constexpr float kRound = 12582912.0f;  // 1.5 * 2^23, whose bits hold small integers in the mantissa
  const V ef = (BitCast<float>(e + BitCast<int32_t>(V::Broadcast(kRound))) - kRound) - tiny * 23.0f;
  const V s = (m - 1.0f) / (m + 1.0f);
  const V logM = s * detail::Polynomial(s * s, kSeries);
  const V result = ef * 0.693359375f + (logM + ef * -2.12194440e-4f);
  // 0 < x < inf: the result; x = inf: inf; x = 0: -inf; x < 0 and NaN: NaN.
  const V nonPositive = V::WhereLess(x, V::Zero(), V::Broadcast(NAN), V::Broadcast(-INFINITY));
  const V finite = V::WhereLess(x, V::Broadcast(INFINITY), result, x);
  return x.NaNOr(V::WhereLess(V::Zero(), x, finite, nonPositive));
}

}  // namespace pinpoint::fmath
