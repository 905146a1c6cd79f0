// Batched FFT plans on the (emulated) device against a direct DFT in double precision.

#include "core/DeviceError.h"
#include "core/DeviceVector.h"
#include "core/FFTPlan.h"

#include "DeviceTest.h"
#include "RandomComplex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace pinpoint {
namespace {

using device::FftDirection;
using Complex = std::complex<double>;
using testing::RandomComplex;

// Direct DFT of every batch member of height rows x width columns (height 1: a 1D transform).
std::vector<Complex> DirectDFT(const std::vector<float2>& in, int width, int height, int batch,
                               FftDirection direction) {
  // Neither direction divides by the size, so a forward pass followed by an inverse one gives the
  // input times `size`; a plan that normalised would fail against this reference.
  const double sign = direction == FftDirection::Forward ? -1.0 : 1.0;
  const double twoPi = 2.0 * 3.14159265358979323846;
  // The cast comes first, so the product and the offsets built from it are computed in size_t.
  const size_t size = size_t(width) * height;
  std::vector<Complex> out(in.size());
  for (int b = 0; b < batch; ++b)
    for (int ky = 0; ky < height; ++ky)
      for (int kx = 0; kx < width; ++kx) {
        Complex sum = 0;
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x) {
            // Batch members lie one after another, each stored row by row. For 5x3 with b = 1, y =
            // 2, x = 4 the index is 15 + 10 + 4 = 29, the last of 30 values.
            const float2 v = in[b * size + y * width + x];
            // The casts keep the divisions from truncating. With width 8, height 1, kx = 1 and x =
            // 2 the sum is 0.25 turn, so the forward phase is -pi/2 and the factor is -i. With
            // height 1 the second term is zero, which leaves the 1D transform.
            const double phase =
                sign * twoPi * (double(kx) * x / width + double(ky) * y / height);
            sum += Complex(v.x, v.y) * std::polar(1.0, phase);
          }
        out[b * size + ky * width + kx] = sum;
      }
  return out;
}

// Each output value is a sum of `size` terms of modulus at most sqrt(2); single-precision FFTs
// stay within a few ulps times log2(size) of that bound. 1e-5 leaves a wide margin below the
// errors of a wrong index or sign (of the order of the values themselves).
double Tolerance(size_t size) { return 1e-5 * std::sqrt(2.0) * double(size); }

// Runs the plan once on a stream of its own and returns the result. The checks are EXPECT because
// ASSERT can't be used in a function that returns a value.
std::vector<float2> Transform(const FFTPlan& plan, const std::vector<float2>& in,
                              FftDirection direction, bool inPlace = false) {
  device::Stream stream = nullptr;
  EXPECT_EQ(device::StreamCreate(&stream), device::kSuccess);
  DeviceVector<float2> src(in), dst(in.size());
  // In place means the same pointer as source and destination, so the result replaces the input in
  // src.
  plan.Execute(src.ptr(), inPlace ? src.ptr() : dst.ptr(), direction, stream);
  // The stream must finish before it is destroyed and before ToHost reads the buffer, or the copy
  // could hold unfinished values.
  EXPECT_EQ(device::StreamSynchronize(stream), device::kSuccess);
  EXPECT_EQ(device::StreamDestroy(stream), device::kSuccess);
  return inPlace ? src.ToHost() : dst.ToHost();
}

// A 1D shape must have height 1: Make1D gets only width and batch, while the input size and the
// direct transform also use height.
struct Shape {
  int width, height, batch;
  bool twoD;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Shape.
void PrintTo(const Shape& s, std::ostream* os) {
  *os << (s.twoD ? "2D " : "1D ") << s.width << "x" << s.height << ", batch " << s.batch;
}

class FFTShapes : public ::testing::TestWithParam<Shape> {};

// Even, odd and prime lengths; 2D shapes that are not square, so swapped axes show.
INSTANTIATE_TEST_SUITE_P(Device, FFTShapes,
                         ::testing::Values(Shape{1, 1, 1, false}, Shape{2, 1, 3, false},
                                           Shape{7, 1, 2, false}, Shape{16, 1, 4, false},
                                           Shape{97, 1, 3, false}, Shape{100, 1, 1, false},
                                           Shape{1, 1, 2, true}, Shape{5, 3, 2, true},
                                           Shape{8, 4, 1, true}, Shape{7, 11, 3, true}),
                         [](const auto& info) {
                           // GoogleTest needs unique names of letters, digits and underscores,
                           // hence forms such as 1D_7x1_batch2.
                           const Shape& s = info.param;
                           return std::string(s.twoD ? "2D_" : "1D_") + std::to_string(s.width) +
                                  "x" + std::to_string(s.height) + "_batch" +
                                  std::to_string(s.batch);
                         });

// One plan serves four executions, each direction out of place and in place, so an execution that
// damaged the plan would show in the next one.
TEST_P(FFTShapes, BothDirectionsMatchTheDirectTransform) {
  PINPOINT_REQUIRE_DEVICE();
  const Shape s = GetParam();
  // The batch is left out because each output sums over its own member only. For 7x11 with batch 3
  // the input has 231 values, but size is 77 and the tolerance about 0.0011.
  const size_t size = size_t(s.width) * s.height;
  const FFTPlan plan = s.twoD ? FFTPlan::Make2D(s.width, s.height, s.batch)
                              : FFTPlan::Make1D(s.width, s.batch);
  const std::vector<float2> in = RandomComplex(size * s.batch, 7);
  for (FftDirection direction : {FftDirection::Forward, FftDirection::Inverse}) {
    const std::vector<Complex> expected = DirectDFT(in, s.width, s.height, s.batch, direction);
    for (bool inPlace : {false, true}) {
      const std::vector<float2> got = Transform(plan, in, direction, inPlace);
      // The loop below indexes expected by the length of got, so a mismatch has to stop the test
      // here.
      ASSERT_EQ(got.size(), expected.size());
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i].x, expected[i].real(), Tolerance(size))
            << "value " << i << (inPlace ? " in place" : "") << ", direction " << int(direction);
        ASSERT_NEAR(got[i].y, expected[i].imag(), Tolerance(size))
            << "value " << i << (inPlace ? " in place" : "") << ", direction " << int(direction);
      }
    }
  }
}

TEST(FFTPlan1D, KeepsItsDirectionAndLength) {
  PINPOINT_REQUIRE_DEVICE();
  const std::vector<float2> in = RandomComplex(3 * 5, 9);
  for (bool forward : {true, false}) {
    // The direction is fixed at construction, and Execute takes none. A new plan is built for each
    // direction because the loop ends by releasing it.
    FFTPlan1D plan(5, 3, forward);
    // The number is the sign of the exponent, as in DirectDFT.
    EXPECT_EQ(plan.direction(), forward ? -1 : 1);
    EXPECT_EQ(plan.n(), 5);
    DeviceVector<float2> src(in), dst(in.size());
    plan.Execute(src.ptr(), dst.ptr(), device::kDefaultStream);
    const std::vector<Complex> expected =
        DirectDFT(in, 5, 1, 3, forward ? FftDirection::Forward : FftDirection::Inverse);
    const std::vector<float2> got = dst.ToHost();
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].x, expected[i].real(), Tolerance(5));
      EXPECT_NEAR(got[i].y, expected[i].imag(), Tolerance(5));
    }
    plan.Release();
    EXPECT_THROW(plan.Execute(src.ptr(), dst.ptr(), device::kDefaultStream), DeviceError);
  }
}

TEST(FFTPlan, ResultNames) {
  // Codes 0 to 9 have names of their own; 10, -1 and 1000 check that values just above, below and
  // far outside that range get the fallback.
  const std::pair<int, const char*> names[] = {
      {0, "success"},       {1, "invalid plan"},   {2, "alloc failed"}, {3, "invalid type"},
      {4, "invalid value"}, {5, "internal error"}, {6, "exec failed"},  {7, "setup failed"},
      {8, "invalid size"},  {9, "unaligned data"}, {10, "unknown error"}, {-1, "unknown error"},
      {1000, "unknown error"}};
  for (const auto& [code, name] : names) EXPECT_STREQ(device::FftResultName(code), name) << code;
}

// The whole message must match, not a part of it. An exception of another type isn't caught here
// and fails the test through GoogleTest.
void ExpectDeviceError(const std::function<void()>& call, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected " << text;
  } catch (const DeviceError& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

// Zero and negative lengths and batch counts, and a zero in either 2D dimension, must throw while
// the plan is being made. The factories and the FFTPlan1D constructor share one message.
TEST(FFTPlan, PlanFailuresNameTheirCause) {
  PINPOINT_REQUIRE_DEVICE();
  const char* invalidSize = "cufftPlanMany failed: invalid size";
  ExpectDeviceError([] { FFTPlan::Make1D(0, 1); }, invalidSize);
  ExpectDeviceError([] { FFTPlan::Make1D(-4, 1); }, invalidSize);
  ExpectDeviceError([] { FFTPlan::Make1D(8, 0); }, invalidSize);
  ExpectDeviceError([] { FFTPlan::Make2D(8, 0, 1); }, invalidSize);
  ExpectDeviceError([] { FFTPlan::Make2D(0, 8, 1); }, invalidSize);
  ExpectDeviceError([] { FFTPlan1D(4, -1, true); }, invalidSize);
}

// Executions that the device would fail are refused before anything is written.
TEST(FFTPlan, ExecutionFailuresNameTheirCauseAndWriteNothing) {
  PINPOINT_REQUIRE_DEVICE();
  const FFTPlan plan = FFTPlan::Make1D(8, 2);
  const std::vector<float2> in = RandomComplex(16, 3);
  // The plan covers 8 * 2 = 16 values. The fives in dst are a marker that the end of the test
  // looks for.
  DeviceVector<float2> src(in), dst(std::vector<float2>(16, float2{5, 5}));
  // Ordinary host memory, tried first as the source and then as the destination.
  std::vector<float2> host(16);
  const char* invalidValue = "CUFFT Error: invalid value";
  ExpectDeviceError(
      [&] { plan.Execute(host.data(), dst.ptr(), FftDirection::Forward, device::kDefaultStream); },
      invalidValue);
  ExpectDeviceError(
      [&] { plan.Execute(src.ptr(), host.data(), FftDirection::Forward, device::kDefaultStream); },
      invalidValue);
  // One value short of the 16 that the plan writes.
  DeviceVector<float2> tooShort(15);
  ExpectDeviceError([&] {
    plan.Execute(src.ptr(), tooShort.ptr(), FftDirection::Forward, device::kDefaultStream);
  }, invalidValue);
  // Both ranges fit in 17 values, source 0 to 15 and destination 1 to 16, so only their partial
  // overlap is wrong. Equal pointers are accepted, as the in-place transforms show.
  DeviceVector<float2> both(17);
  ExpectDeviceError([&] {
    plan.Execute(both.ptr(), both.ptr() + 1, FftDirection::Forward, device::kDefaultStream);
  }, invalidValue);
  // A direction that is neither Forward nor Inverse.
  ExpectDeviceError([&] {
    plan.Execute(src.ptr(), dst.ptr(), FftDirection(0), device::kDefaultStream);
  }, invalidValue);
  // The buffers are good here, so the error must name the plan and not a value.
  FFTPlan released = FFTPlan::Make1D(8, 2);
  released.Release();
  EXPECT_FALSE(released.valid());
  ExpectDeviceError([&] {
    released.Execute(src.ptr(), dst.ptr(), FftDirection::Forward, device::kDefaultStream);
  }, "CUFFT Error: invalid plan");
  // Waiting first lets any work that was queued despite the exception reach dst before the fives
  // are checked.
  EXPECT_EQ(device::DeviceSynchronize(), device::kSuccess);
  for (const float2& v : dst.ToHost()) EXPECT_TRUE(v.x == 5 && v.y == 5);
  // A refused call must not leave an error behind for a later caller to find.
  EXPECT_EQ(device::GetLastError(), device::kSuccess);
}

// Plans made, run and destroyed from several threads at once: the planner lock keeps FFTW's
// planner state intact, and every thread gets its own correct transform.
TEST(FFTPlan, ConcurrentPlanningFromManyThreads) {
  PINPOINT_REQUIRE_DEVICE();
  std::vector<std::thread> threads;
  // The elements are int because neighbouring vector<bool> elements share storage, and writing
  // them from several threads would be a data race. Each thread writes only its own element.
  std::vector<int> correct(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &correct] {
      bool ok = true;
      for (int round = 0; round < 20 && ok; ++round) {
        // Lengths run from 3 to 31 and shift by 7 from thread to thread: t = 2, round = 0 gives 3
        // + 14 = 17, and round = 19 gives 3 + 33 % 29 = 7.
        const int n = 3 + (t * 7 + round) % 29;
        // Rounds stay below 100, so no two threads or rounds share a seed.
        const std::vector<float2> in = RandomComplex(n, unsigned(t * 100 + round));
        const std::vector<Complex> expected = DirectDFT(in, n, 1, 1, FftDirection::Forward);
        // The temporary plan lives until the end of this statement, after Transform has waited for
        // its stream, so each round makes, runs and destroys a plan.
        const std::vector<float2> got =
            Transform(FFTPlan::Make1D(n, 1), in, FftDirection::Forward);
        for (int i = 0; i < n; ++i)
          ok = ok && std::abs(got[i].x - expected[i].real()) < Tolerance(n) &&
               std::abs(got[i].y - expected[i].imag()) < Tolerance(n);
      }
      correct[t] = ok;
    });
  // Joining comes before correct is read, since the threads write to it by reference.
  for (std::thread& t : threads) t.join();
  EXPECT_THAT(correct, ::testing::Each(1));
}

}  // namespace
}  // namespace pinpoint
