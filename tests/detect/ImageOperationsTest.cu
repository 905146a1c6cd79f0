// The image operations: host and device forms agree to the bit, both match a direct evaluation of
// the window rule, and bad arguments are refused before anything runs.

#include "DetectTestSupport.h"
#include "DeviceTest.h"
#include "detect/ImageOperations.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace pinpoint {
namespace {

using detect_test::Download;
using detect_test::RandomImage;
using detect_test::Upload;

enum class Operation { Uniform, Maximum, Minimum, Subtract, Add };

struct OperationCase {
  Operation operation;
  int window;
  int width, height;
};

std::string Name(const testing::TestParamInfo<OperationCase>& info) {
  static const char* names[] = {"Uniform", "Maximum", "Minimum", "Subtract", "Add"};
  const OperationCase& c = info.param;
  return std::string(names[int(c.operation)]) + "_n" + std::to_string(c.window) + "_" +
         std::to_string(c.width) + "x" + std::to_string(c.height);
}

// The operation as the window rule states it, one pixel at a time, separable passes in order.
HostImage<float> Reference(const OperationCase& c, const HostImage<float>& a,
                           const HostImage<float>& b) {
  HostImage<float> result(c.width, c.height);
  if (c.operation == Operation::Subtract || c.operation == Operation::Add) {
    for (size_t i = 0; i < result.pixels.size(); ++i)
      result.pixels[i] =
          c.operation == Operation::Add ? a.pixels[i] + b.pixels[i] : a.pixels[i] - b.pixels[i];
    return result;
  }
  auto fold = [&](float acc, float v) {
    if (c.operation == Operation::Uniform) return acc + v;
    if (c.operation == Operation::Maximum) return acc < v ? v : acc;
    return v < acc ? v : acc;
  };
  auto pass = [&](const HostImage<float>& in, bool alongX) {
    HostImage<float> out(in.width, in.height);
    for (int y = 0; y < in.height; ++y)
      for (int x = 0; x < in.width; ++x) {
        const int c0 = alongX ? x : y, length = alongX ? in.width : in.height;
        int lo = c0 - c.window / 2, hi = lo + c.window;
        lo = lo < 0 ? 0 : lo;
        hi = hi > length ? length : hi;
        float acc = alongX ? in(lo, y) : in(x, lo);
        for (int i = lo + 1; i < hi; ++i) acc = fold(acc, alongX ? in(i, y) : in(x, i));
        out(x, y) = c.operation == Operation::Uniform ? acc / float(hi - lo) : acc;
      }
    return out;
  };
  return pass(pass(a, true), false);
}

void RunHost(const OperationCase& c, const HostImage<float>& a, const HostImage<float>& b,
             HostImage<float>& out) {
  HostImage<float> scratch(c.width, c.height);
  switch (c.operation) {
    case Operation::Uniform: UniformFilter2D(a, scratch, out, c.window); break;
    case Operation::Maximum: ComparisonFilter2D(a, scratch, out, c.window, Maximum{}); break;
    case Operation::Minimum: ComparisonFilter2D(a, scratch, out, c.window, Minimum{}); break;
    case Operation::Subtract: ApplyBinaryOperator2D(a, b, out, Minus{}); break;
    case Operation::Add: ApplyBinaryOperator2D(a, b, out, Plus{}); break;
  }
}

void RunDevice(const OperationCase& c, const DeviceImage<float>& a, const DeviceImage<float>& b,
               DeviceImage<float>& out, device::Stream stream) {
  DeviceImage<float> scratch(c.width, c.height);
  switch (c.operation) {
    case Operation::Uniform: UniformFilter2D(a, scratch, out, c.window, stream); break;
    case Operation::Maximum: ComparisonFilter2D(a, scratch, out, c.window, Maximum{}, stream); break;
    case Operation::Minimum: ComparisonFilter2D(a, scratch, out, c.window, Minimum{}, stream); break;
    case Operation::Subtract: ApplyBinaryOperator2D(a, b, out, Minus{}, stream); break;
    case Operation::Add: ApplyBinaryOperator2D(a, b, out, Plus{}, stream); break;
  }
  device::StreamSynchronize(stream);  // scratch must outlive the queued passes
}

void ExpectBitwiseEqual(const HostImage<float>& expected, const HostImage<float>& actual,
                        const char* what) {
  ASSERT_EQ(expected.pixels.size(), actual.pixels.size());
  for (int y = 0; y < expected.height; ++y)
    for (int x = 0; x < expected.width; ++x)
      ASSERT_EQ(0, std::memcmp(&expected(x, y), &actual(x, y), sizeof(float)))
          << what << " at (" << x << ", " << y << "): " << expected(x, y) << " vs " << actual(x, y);
}

class ImageOperationTest : public testing::TestWithParam<OperationCase> {};

TEST_P(ImageOperationTest, HostAndDeviceFormsMatchTheWindowRuleExactly) {
  PINPOINT_REQUIRE_DEVICE();
  const OperationCase& c = GetParam();
  const HostImage<float> a = RandomImage(c.width, c.height, 7u * c.width + c.height);
  const HostImage<float> b = RandomImage(c.width, c.height, 11u * c.width + c.height);
  const HostImage<float> expected = Reference(c, a, b);

  HostImage<float> host(c.width, c.height);
  RunHost(c, a, b, host);
  ExpectBitwiseEqual(expected, host, "host form");

  device::Stream stream = nullptr;
  device::StreamCreate(&stream);
  const DeviceImage<float> da = Upload(a), db = Upload(b);
  DeviceImage<float> out(c.width, c.height);
  RunDevice(c, da, db, out, stream);
  device::StreamDestroy(stream);
  ExpectBitwiseEqual(expected, Download(out), "device form");
}

// Widths around the host's 16-pixel blocks, windows longer than the image, even windows, a
// single row and a single column.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageOperationTest,
    testing::Values(OperationCase{Operation::Uniform, 3, 64, 48},
                    OperationCase{Operation::Uniform, 9, 53, 37},
                    OperationCase{Operation::Uniform, 4, 40, 17},
                    OperationCase{Operation::Uniform, 1, 19, 5},
                    OperationCase{Operation::Uniform, 25, 20, 9},
                    OperationCase{Operation::Uniform, 9, 1, 30},
                    OperationCase{Operation::Uniform, 5, 33, 1},
                    OperationCase{Operation::Maximum, 5, 64, 48},
                    OperationCase{Operation::Maximum, 6, 47, 21},
                    OperationCase{Operation::Maximum, 11, 8, 8},
                    OperationCase{Operation::Minimum, 3, 35, 18},
                    OperationCase{Operation::Subtract, 1, 50, 13},
                    OperationCase{Operation::Add, 1, 17, 3}),
    Name);

// The window of an even size reaches one pixel further back than forward; the border clips.
TEST(ImageOperations, WindowPlacementAndClipping) {
  HostImage<float> row(8, 1), scratch(8, 1), out(8, 1);
  for (int x = 0; x < 8; ++x) row(x, 0) = float(1 << x);
  UniformFilter2D(row, scratch, out, 4);
  // x = 3 covers 1 ... 4; x = 0 covers 0 ... 1 (clipped from -2 ... 1); x = 7 covers 5 ... 7.
  EXPECT_EQ(out(3, 0), (2 + 4 + 8 + 16) / 4.f);
  EXPECT_EQ(out(0, 0), (1 + 2) / 2.f);
  EXPECT_EQ(out(7, 0), (32 + 64 + 128) / 3.f);
  ComparisonFilter2D(row, scratch, out, 4, Maximum{});
  EXPECT_EQ(out(3, 0), 16.f);
  EXPECT_EQ(out(7, 0), 128.f);
}

TEST(ImageOperations, BadArgumentsAreRefusedBeforeAnythingIsWritten) {
  HostImage<float> src = RandomImage(10, 10, 1), scratch(10, 10), out(10, 10), small(9, 10);
  out.pixels.assign(out.pixels.size(), 5.f);
  const auto untouched = out.pixels;
  EXPECT_THROW(UniformFilter2D(src, scratch, out, 0), std::invalid_argument);
  EXPECT_THROW(ComparisonFilter2D(src, scratch, out, -3, Maximum{}), std::invalid_argument);
  EXPECT_THROW(UniformFilter2D(src, scratch, small, 3), std::invalid_argument);
  EXPECT_THROW(UniformFilter2D(src, small, out, 3), std::invalid_argument);
  EXPECT_THROW(UniformFilter2D(src, out, out, 3), std::invalid_argument);
  EXPECT_THROW(ApplyBinaryOperator2D(src, small, out, Minus{}), std::invalid_argument);
  EXPECT_EQ(untouched, out.pixels);
  try {
    UniformFilter2D(src, scratch, out, 0);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("UniformFilter2D: window size must be at least 1, got 0", e.what());
  }

  PINPOINT_REQUIRE_DEVICE();
  DeviceImage<float> dsrc(10, 10), dscratch(10, 10), dsmall(10, 9);
  EXPECT_THROW(UniformFilter2D(dsrc, dscratch, dsmall, 3, nullptr), std::invalid_argument);
  EXPECT_THROW(ComparisonFilter2D(dsrc, dscratch, dscratch, 3, Maximum{}, nullptr),
               std::invalid_argument);
}

TEST(ImageOperations, SubtractionInPlace) {
  HostImage<float> a = RandomImage(21, 6, 3), b = RandomImage(21, 6, 4);
  const HostImage<float> original = a;
  ApplyBinaryOperator2D(a, b, a, Minus{});
  for (size_t i = 0; i < a.pixels.size(); ++i)
    EXPECT_EQ(a.pixels[i], original.pixels[i] - b.pixels[i]);
}

}  // namespace
}  // namespace pinpoint
