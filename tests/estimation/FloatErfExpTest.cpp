// The library's single-precision erf, exp and log against double-precision references, over a sweep of
// float bit patterns that covers every binade, and at the special values.

#include "estimation/FloatErfExp.h"
#include "estimation/FloatMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace pinpoint {
namespace {

constexpr int L = kLaneCount<float>;
using V = Lanes<float, L>;

float FromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Distance to the reference in units of the float spacing at the reference (the subnormal
// spacing below the smallest normal float).
double UlpError(float value, double reference) {
  if (std::isnan(reference)) return std::isnan(value) ? 0.0 : INFINITY;
  if (double(value) == reference) return 0.0;
  const float r = std::fabs(float(reference));
  const double spacing =
      r == 0.0f ? std::ldexp(1.0, -149) : double(std::nextafter(r, INFINITY)) - double(r);
  return std::fabs(double(value) - reference) / spacing;
}

struct WorstCase {
  double ulps = 0;
  float at = 0;
  void Add(double e, float x) {
    if (e > ulps) {
      ulps = e;
      at = x;
    }
  }
};

// f(lanes) for every 997th float bit pattern of both signs (about 8.6 million values), lane by lane
// against ref(double).
template <typename LaneFn, typename Reference>
WorstCase SweepFloats(LaneFn f, Reference ref, float lo, float hi) {
  WorstCase worst;
  for (uint64_t bits = 0; bits <= 0xffffffffu; bits += 997u * L) {
    V x;
    for (int l = 0; l < L; ++l) x.v[l] = FromBits(uint32_t(bits + 997u * l));
    const V y = f(x);
    for (int l = 0; l < L; ++l)
      if (x[l] >= lo && x[l] <= hi) worst.Add(UlpError(y[l], ref(double(x[l]))), x[l]);
  }
  return worst;
}

TEST(FloatErfExp, ExpIsWithinOneAndAHalfUlps) {
  const WorstCase worst = SweepFloats([](const V& x) { return fmath::ExpLanes(x); },
                                      [](double x) { return std::exp(x); }, -104.0f, 89.0f);
  EXPECT_LE(worst.ulps, 1.5) << "at x = " << worst.at;
}

TEST(FloatErfExp, ErfIsWithinOneAndAHalfUlps) {
  const WorstCase worst = SweepFloats(
      [](const V& x) { return fmath::ErfLanes(x); }, [](double x) { return std::erf(x); },
      -std::numeric_limits<float>::max(), std::numeric_limits<float>::max());
  EXPECT_LE(worst.ulps, 1.5) << "at x = " << worst.at;
}

// Every positive float, subnormals included, and the values where the log is not finite.
TEST(FloatErfExp, LogIsWithinThreeUlps) {
  const WorstCase worst = SweepFloats([](const V& x) { return fmath::LogLanes(x); },
                                      [](double x) { return std::log(x); },
                                      std::numeric_limits<float>::denorm_min(),
                                      std::numeric_limits<float>::max());
  EXPECT_LE(worst.ulps, 3.0) << "at x = " << worst.at;
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float x, log;
  };
  const Case cases[] = {{1.0f, 0.0f}, {0.0f, -inf}, {-0.0f, -inf}, {inf, inf}, {2.0f, 0.69314718f}};
  for (const Case& c : cases) EXPECT_EQ(fmath::LogLanes(V::Broadcast(c.x))[0], c.log) << c.x;
  for (float x : {-1.0f, -inf, NAN, -1e-40f})
    EXPECT_TRUE(std::isnan(fmath::LogLanes(V::Broadcast(x))[0])) << x;
}

struct SpecialCase {
  float x;
  float exp;
  float erf;
};

TEST(FloatErfExp, SpecialValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const SpecialCase cases[] = {
      {0.0f, 1.0f, 0.0f},
      {inf, inf, 1.0f},
      {-inf, 0.0f, -1.0f},
      {89.0f, inf, 1.0f},
      {-104.0f, 0.0f, -1.0f},
      {1.0f, 2.7182817f, 0.84270078f},
      {-5.0f, 0.0067379470f, -1.0f},
  };
  for (const SpecialCase& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(fmath::ExpLanes(V::Broadcast(c.x))[0], c.exp);
    EXPECT_EQ(fmath::ErfLanes(V::Broadcast(c.x))[0], c.erf);
  }
  // From 3.95 on, erfc is below half an ulp of 1.
  for (float x = 3.95f; x < 20.0f; x *= 1.01f) EXPECT_EQ(fmath::ErfLanes(V::Broadcast(x))[0], 1.0f);
  EXPECT_TRUE(std::isnan(fmath::ExpLanes(V::Broadcast(NAN))[0]));
  EXPECT_TRUE(std::isnan(fmath::ErfLanes(V::Broadcast(NAN))[0]));
  EXPECT_TRUE(std::signbit(fmath::ErfLanes(V::Broadcast(-0.0f))[0]));
  // The smallest subnormal results.
  EXPECT_EQ(fmath::ExpLanes(V::Broadcast(-103.0f))[0], float(std::exp(-103.0)));
  EXPECT_GT(fmath::ExpLanes(V::Broadcast(-100.0f))[0], 0.0f);
}

// erf is odd bit for bit, lanes agree with the one-value form (the tabulated and the per-pixel
// model paths use one each), and the Gaussian is exp(-x^2) of the rounded square.
TEST(FloatErfExp, SymmetryLanesAndGaussian) {
  for (float x = -6.0f; x <= 6.0f; x += 0.0371f) {
    V xs = V::Broadcast(x);
    for (int l = 0; l < L; ++l) xs.v[l] = x + 0.001f * float(l);
    V erf, gauss;
    fmath::ErfAndGauss(xs, erf, gauss);
    const V erfOfNegated = fmath::ErfLanes(xs * -1.0f);
    const V expected = fmath::ExpLanes((xs * xs) * -1.0f);
    for (int l = 0; l < L; ++l) {
      EXPECT_EQ(erfOfNegated[l], -erf[l]) << xs[l];
      EXPECT_EQ(fmath::Erf(xs[l]), erf[l]) << xs[l];
      EXPECT_EQ(gauss[l], expected[l]) << xs[l];
    }
  }
}

}  // namespace
}  // namespace pinpoint
