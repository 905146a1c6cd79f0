// Batched FFTs of host arrays: directions, scalings and axis order of the 1D and 2D forms.

#include "analysis/BatchFFT.h"

#include "DeviceTest.h"
#include "RandomComplex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace pinpoint {
namespace {

using testing::RandomComplex;

// Compares the host-array FFT calls with spectra known in closed form, then checks that a forward
// transform followed by an inverse returns its input. Inputs are unit impulses, whose transforms
// can be written down directly, or seeded random values that repeat on each run. Computed arrays
// go through ExpectValues, and the last test covers empty batches and refused arguments instead.
// The device check comes first in each test, so a machine without a device skips before the first
// transform.
constexpr double kTwoPi = 6.283185307179586;

// The size check must come first because the loop indexes both vectors by the length of got. A
// failed ASSERT leaves only this helper, so the calling test goes on to its next statement. A
// tolerance of 0 demands equal values.
void ExpectValues(const std::vector<float2>& got, const std::vector<float2>& expected,
                  double tolerance) {
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].x, expected[i].x, tolerance) << "value " << i;
    EXPECT_NEAR(got[i].y, expected[i].y, tolerance) << "value " << i;
  }
}

TEST(BatchFFT, ImpulseInBothDirections) {
  PINPOINT_REQUIRE_DEVICE();
  const std::vector<float2> impulse = {{1, 0}, {0, 0}, {0, 0}, {0, 0}};
  std::vector<float2> out(4);
  // One signal of length 4. The forward transform is unscaled, so an impulse at index 0 gives 1 at
  // each frequency, while the inverse below divides by the length and gives 1 / 4. Both values are
  // exact in float, which allows the tolerance of 0.
  BatchFFT(impulse.data(), out.data(), 1, 4, true);
  ExpectValues(out, std::vector<float2>(4, {1, 0}), 0);
  BatchFFT(impulse.data(), out.data(), 1, 4, false);
  ExpectValues(out, std::vector<float2>(4, {0.25f, 0}), 0);
}

// Forward then normalised inverse gives the input back, for every member of a batch and for
// even, odd and prime lengths.
TEST(BatchFFT, ForwardThenInverseIsTheIdentity) {
  PINPOINT_REQUIRE_DEVICE();
  for (int n : {1, 6, 9, 31, 128}) {
    // Three signals of length n lie one after the other, each with different values, so a
    // transform that mixed up batch members would not return its input.
    const std::vector<float2> in = RandomComplex(size_t(3) * n, unsigned(n));
    std::vector<float2> spectrum(in.size()), back(in.size());
    BatchFFT(in.data(), spectrum.data(), 3, n, true);
    BatchFFT(spectrum.data(), back.data(), 3, n, false);
    // The tolerance grows with the logarithm of the length: 1e-5 for n = 1 and 8e-5 for n = 128.
    // The factor 2 keeps it above zero at n = 1, where log2(n) would be 0.
    ExpectValues(back, in, 1e-5 * std::log2(2.0 * n));
  }
}

// A single 1 at (x, y) transforms to exp(sign 2 pi i (kx x / width + ky y / height)): the
// direction follows `forward` and the width is the contiguous axis.
TEST(BatchFFT2, ShiftedImpulseGivesAPlaneWaveAlongWidth) {
  PINPOINT_REQUIRE_DEVICE();
  // Unequal sides make swapped axes visible: a square image could hide a mistaken stride.
  const int width = 5, height = 3;
  struct Case {
    int x, y;
    bool forward;
  };
  for (const Case c : {Case{0, 0, true}, Case{1, 0, true}, Case{1, 0, false}, Case{2, 1, true},
                       Case{0, 2, false}}) {
    std::vector<float2> in(width * height, {0, 0}), out(in.size());
    // Rows are contiguous, so the impulse at (2, 1) is element 1 * 5 + 2 = 7.
    in[c.y * width + c.x] = {1, 0};
    BatchFFT2(in.data(), out.data(), 1, width, height, c.forward);
    const double sign = c.forward ? -1 : 1, scale = c.forward ? 1.0 : 1.0 / (width * height);
    std::vector<float2> expected(in.size());
    for (int ky = 0; ky < height; ++ky)
      for (int kx = 0; kx < width; ++kx) {
        // For the impulse at (1, 0), kx = 1 has phase -2 pi / 5 forward and +2 pi / 5 inverse, so
        // the two cases differ in the sign of the imaginary part.
        const double phase = sign * kTwoPi * (double(kx) * c.x / width + double(ky) * c.y / height);
        expected[ky * width + kx] = {float(scale * std::cos(phase)),
                                     float(scale * std::sin(phase))};
      }
    SCOPED_TRACE(::testing::Message() << "impulse at (" << c.x << ", " << c.y << "), forward "
                                      << c.forward);
    ExpectValues(out, expected, 1e-6);
  }
}

TEST(BatchFFT2, ForwardThenInverseIsTheIdentity) {
  PINPOINT_REQUIRE_DEVICE();
  const int width = 7, height = 4, batch = 2;
  const std::vector<float2> in = RandomComplex(size_t(width) * height * batch, 4);
  std::vector<float2> spectrum(in.size()), back(in.size());
  BatchFFT2(in.data(), spectrum.data(), batch, width, height, true);
  BatchFFT2(spectrum.data(), back.data(), batch, width, height, false);
  ExpectValues(back, in, 1e-5 * std::log2(2.0 * width * height));
}

TEST(BatchFFT, ZeroCountsDoNothingAndNegativeCountsOrNullArraysFail) {
  PINPOINT_REQUIRE_DEVICE();
  // The 7s are a marker checked once at the end, after both the empty and the refused calls. The
  // eight elements serve as one signal of 8 or as one 2 x 4 image.
  std::vector<float2> in(8, {1, 1}), out(8, {7, 7});
  BatchFFT(in.data(), out.data(), 0, 8, true);
  BatchFFT(in.data(), out.data(), 1, 0, false);
  // Null arrays are accepted when the batch is empty; the same null input with a count of 1 must
  // throw below.
  BatchFFT(nullptr, nullptr, 0, 8, true);
  BatchFFT2(in.data(), out.data(), 0, 2, 4, true);
  BatchFFT2(in.data(), out.data(), 1, 0, 4, true);
  BatchFFT2(in.data(), out.data(), 1, 2, 0, false);
  EXPECT_THROW(BatchFFT(in.data(), out.data(), -1, 8, true), std::invalid_argument);
  EXPECT_THROW(BatchFFT(in.data(), out.data(), 1, -8, true), std::invalid_argument);
  EXPECT_THROW(BatchFFT(nullptr, out.data(), 1, 8, true), std::invalid_argument);
  EXPECT_THROW(BatchFFT(in.data(), nullptr, 1, 8, true), std::invalid_argument);
  EXPECT_THROW(BatchFFT2(in.data(), out.data(), -1, 2, 4, true), std::invalid_argument);
  EXPECT_THROW(BatchFFT2(in.data(), out.data(), 1, -2, 4, true), std::invalid_argument);
  EXPECT_THROW(BatchFFT2(in.data(), out.data(), 1, 2, -4, true), std::invalid_argument);
  EXPECT_THROW(BatchFFT2(in.data(), nullptr, 1, 2, 4, true), std::invalid_argument);
  for (const float2& v : out) EXPECT_TRUE(v.x == 7 && v.y == 7);
}

}  // namespace
}  // namespace pinpoint
