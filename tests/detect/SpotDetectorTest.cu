// The spot detector on the (emulated) device and on the host: every case runs on both, and both
// must report the same spots.

#include "DetectTestSupport.h"
#include "DeviceTest.h"
#include "core/Dispatch.h"
#include "detect/SpotDetector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace pinpoint {
namespace {

using detect_test::Upload;

struct Spots {
  std::vector<int> indices;
  std::vector<float> intensities;
};

Spots DetectOnDevice(const HostImage<float>& frame, const SpotDetectorConfig& config) {
  SpotDetector detector(frame.width, frame.height);
  const DeviceImage<float> image = Upload(frame);
  device::Stream stream = nullptr;
  device::StreamCreate(&stream);
  detector.Detect(image, stream, config);
  device::StreamSynchronize(stream);
  device::StreamDestroy(stream);
  const int n = detector.Count();
  Spots spots{std::vector<int>(size_t(n)), std::vector<float>(detector.HostIntensities(),
                                                               detector.HostIntensities() + n)};
  if (n > 0)
    device::Memcpy(spots.indices.data(), detector.GetSpotList().indices, size_t(n) * sizeof(int),
                   device::CopyKind::DeviceToHost);
  return spots;
}

// Both forms; the host form must agree exactly with the device form.
Spots Detect(const HostImage<float>& frame, const SpotDetectorConfig& config) {
  Spots device = DetectOnDevice(frame, config);
  HostSpotDetector host(frame.width, frame.height);
  host.Detect(frame, config);
  const int n = host.Count();
  EXPECT_EQ(device.indices, std::vector<int>(host.Indices().begin(), host.Indices().begin() + n));
  EXPECT_EQ(device.intensities,
            std::vector<float>(host.Intensities().begin(), host.Intensities().begin() + n));
  return device;
}

HostImage<float> FrameWithPixels(int width, int height, std::vector<std::pair<int, int>> pixels,
                                 float value = 1000.f) {
  HostImage<float> frame(width, height);
  for (auto [x, y] : pixels) frame(x, y) = value;
  return frame;
}

constexpr SpotDetectorConfig kSingleScale{1, 9, 5, 7, 0.f, 1e6f};

TEST(SpotDetector, SingleBrightPixelIsOneSpot) {
  PINPOINT_REQUIRE_DEVICE();
  const Spots spots = Detect(FrameWithPixels(64, 64, {{20, 30}}), kSingleScale);
  ASSERT_EQ(spots.indices, std::vector<int>{30 * 64 + 20});
  EXPECT_FLOAT_EQ(spots.intensities[0], 1000.f - 1000.f / 81.f);
}

TEST(SpotDetector, EveryPixelOfAPlateauIsASpot) {
  PINPOINT_REQUIRE_DEVICE();
  const Spots spots = Detect(FrameWithPixels(64, 64, {{20, 30}}), {3, 9, 5, 7, 0.f, 1e6f});
  std::vector<int> block;
  for (int y = 29; y <= 31; ++y)
    for (int x = 19; x <= 21; ++x) block.push_back(y * 64 + x);
  EXPECT_EQ(spots.indices, block);  // raster order
  for (float value : spots.intensities) EXPECT_EQ(value, spots.intensities[0]);
  EXPECT_GT(spots.intensities[0], 0.f);
}

// A flat difference image (both box filters of size 1) is one plateau: every pixel within the
// border is a spot, which also pins down the border on all four sides of non-square frames (one
// of them with a pixel count that is not a multiple of the host's 16-entry chunks).
TEST(SpotDetector, FlatDifferenceMarksEveryPixelInsideTheBorder) {
  PINPOINT_REQUIRE_DEVICE();
  const int r = 7, h = r / 2;
  for (auto [width, height] : {std::pair{64, 40}, std::pair{37, 23}}) {
    const Spots spots = Detect(HostImage<float>(width, height), {1, 1, 3, r, -1.f, 1.f});
    std::vector<int> expected;
    for (int y = h + 1; y + (r - h) < height - 1; ++y)
      for (int x = h + 1; x + (r - h) < width - 1; ++x) expected.push_back(y * width + x);
    EXPECT_EQ(spots.indices, expected) << width << " x " << height;
    EXPECT_EQ(spots.indices.size(), size_t((width - 9) * (height - 9)));
  }
}

struct BorderCase {
  int x, y;
  bool accepted;
};

class SpotDetectorBorder : public testing::TestWithParam<BorderCase> {};

// roisize 7 (h = 3) in a 64 x 40 frame: columns 4 ... 58 and rows 4 ... 34 carry spots.
TEST_P(SpotDetectorBorder, SpotNeedsRoomForItsRoi) {
  PINPOINT_REQUIRE_DEVICE();
  const BorderCase& c = GetParam();
  const Spots spots = Detect(FrameWithPixels(64, 40, {{c.x, c.y}}), {1, 3, 3, 7, 0.f, 1e6f});
  if (c.accepted)
    EXPECT_EQ(spots.indices, std::vector<int>{c.y * 64 + c.x});
  else
    EXPECT_TRUE(spots.indices.empty());
}

INSTANTIATE_TEST_SUITE_P(Sides, SpotDetectorBorder,
                         testing::Values(BorderCase{3, 20, false}, BorderCase{4, 20, true},
                                         BorderCase{58, 20, true}, BorderCase{59, 20, false},
                                         BorderCase{30, 3, false}, BorderCase{30, 4, true},
                                         BorderCase{30, 34, true}, BorderCase{30, 35, false}),
                         [](const testing::TestParamInfo<BorderCase>& info) {
                           const BorderCase& c = info.param;
                           return "x" + std::to_string(c.x) + "_y" + std::to_string(c.y) +
                                  (c.accepted ? "_accepted" : "_rejected");
                         });

TEST(SpotDetector, ThresholdsAreStrict) {
  PINPOINT_REQUIRE_DEVICE();
  const HostImage<float> frame = FrameWithPixels(32, 32, {{15, 15}});
  const Spots found = Detect(frame, {1, 3, 3, 5, 0.f, 1e6f});
  ASSERT_EQ(found.indices.size(), 1u);
  const float d = found.intensities[0];
  struct {
    float minIntensity, maxIntensity;
    size_t spots;
  } cases[] = {{d, 1e6f, 0},
               {0.f, d, 0},
               {std::nextafter(d, 0.f), 1e6f, 1},
               {0.f, std::nextafter(d, 2 * d), 1}};
  for (const auto& c : cases)
    EXPECT_EQ(Detect(frame, {1, 3, 3, 5, c.minIntensity, c.maxIntensity}).indices.size(), c.spots)
        << "thresholds " << c.minIntensity << ", " << c.maxIntensity << " around " << d;
}

TEST(SpotDetector, SpotsComeInRasterOrderNotByIntensity) {
  PINPOINT_REQUIRE_DEVICE();
  HostImage<float> frame(48, 48);
  const struct {
    int x, y;
    float value;
  } pixels[] = {{30, 10, 100}, {10, 10, 900}, {20, 25, 500}, {40, 40, 50}, {8, 40, 700}};
  for (const auto& p : pixels) frame(p.x, p.y) = p.value;
  const Spots spots = Detect(frame, {1, 5, 5, 5, 0.f, 1e6f});
  EXPECT_EQ(spots.indices, (std::vector<int>{10 * 48 + 10, 10 * 48 + 30, 25 * 48 + 20,
                                             40 * 48 + 8, 40 * 48 + 40}));
  EXPECT_GT(spots.intensities[0], spots.intensities[1]);  // 900 before 100
}

TEST(SpotDetector, EmptyFrameHasNoSpots) {
  PINPOINT_REQUIRE_DEVICE();
  const Spots spots = Detect(HostImage<float>(40, 30), kSingleScale);
  EXPECT_TRUE(spots.indices.empty());
}

TEST(SpotDetector, RefusesWrongFramesAndConfigurations) {
  PINPOINT_REQUIRE_DEVICE();
  SpotDetector detector(32, 16);
  const DeviceImage<float> wrong(16, 32);
  EXPECT_THROW(detector.Detect(wrong, nullptr, kSingleScale), std::invalid_argument);
  const DeviceImage<float> frame(32, 16);
  for (SpotDetectorConfig bad : {SpotDetectorConfig{0, 9, 5, 7, 0, 1}, {3, 0, 5, 7, 0, 1},
                                 {3, 9, -1, 7, 0, 1}, {3, 9, 5, 0, 0, 1}})
    EXPECT_THROW(detector.Detect(frame, nullptr, bad), std::invalid_argument);
  EXPECT_THROW(SpotDetector(0, 16), std::invalid_argument);
  EXPECT_THROW(HostSpotDetector(16, -1), std::invalid_argument);
}

struct Fails {
  PINPOINT_HD void operator()(int) const {
#if !defined(__CUDA_ARCH__)
    throw std::runtime_error("kernel fault");
#endif
  }
};

// A device fault reported while the frame is being detected ends the detection with DeviceError;
// the count then reads 0, not the spots of the frame before.
TEST(SpotDetector, DeviceFaultLeavesNoStaleSpotList) {
  PINPOINT_REQUIRE_DEVICE();
  SpotDetector detector(64, 64);
  const DeviceImage<float> image = Upload(FrameWithPixels(64, 64, {{20, 30}}));
  detector.Detect(image, nullptr, kSingleScale);
  device::DeviceSynchronize();
  ASSERT_EQ(detector.Count(), 1);
  CUDA_LambdaKernel(1, Fails{});  // the emulated device reports the fault on a later check
  device::DeviceSynchronize();
  EXPECT_THROW(detector.Detect(image, nullptr, kSingleScale), DeviceError);
  device::DeviceSynchronize();
  EXPECT_EQ(detector.Count(), 0);
}

TEST(SpotDetector, FailedAllocationIsReported) {
  PINPOINT_REQUIRE_DEVICE();
  for (int skip = 0; skip < 9; ++skip) {
    device::testing::FailNextAllocations(1, skip);
    EXPECT_THROW(SpotDetector(64, 64), DeviceError) << "allocation " << skip;
    device::testing::FailNextAllocations(0);
  }
}

}  // namespace
}  // namespace pinpoint
