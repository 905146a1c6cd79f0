// The spot detector in every form: SpotDetector on a stream in each detection form the build's
// streams run (the per-pixel device passes the cuda build runs and, on the emulated device, the row
// form as a stream task) and HostSpotDetector (the row form on the pool). Every case runs all of
// them, and all must report the same spots to the bit.

#include "DetectTestSupport.h"
#include "DeviceTest.h"
#include "core/Dispatch.h"
#include "core/HostTarget.h"
#include "core/device/DetectionForm.h"
#include "detect/PerPixelDetection.h"
#include "detect/RowDetection.h"
#include "detect/SpotDetector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pinpoint {
namespace {

using detect_test::Upload;

struct Spots {
  std::vector<int> indices;
  std::vector<float> intensities;
};

template <typename T>
std::vector<T> DownloadFront(const T* device, int n) {
  std::vector<T> host(static_cast<size_t>(n));
  if (n > 0)
    device::Memcpy(host.data(), device, size_t(n) * sizeof(T), device::CopyKind::DeviceToHost);
  return host;
}

using detection::kNoBorder;
using detection::RoiInsideBorder;
using detection::SpotBorder;
using device::DetectionForm;

using detect_test::StreamForms;

Spots DetectOnStream(const HostImage<float>& frame, const SpotDetectorConfig& config,
                     SpotBorder border, DetectionForm form) {
  SpotDetector detector(frame.width, frame.height, form);
  const DeviceImage<float> image = Upload(frame);
  device::Stream stream = nullptr;
  device::StreamCreate(&stream);
  detector.Detect(image, stream, config, border);
  device::StreamSynchronize(stream);
  device::StreamDestroy(stream);
  const int n = detector.Count();
  return {DownloadFront(detector.GetSpotList().indices, n),
          std::vector<float>(detector.HostIntensities(), detector.HostIntensities() + n)};
}

Spots DetectOnHost(const HostImage<float>& frame, const SpotDetectorConfig& config,
                   SpotBorder border) {
  HostSpotDetector host(frame.width, frame.height);
  host.Detect(frame, config, border);
  const int n = host.Count();
  return {std::vector<int>(host.Indices().begin(), host.Indices().begin() + n),
          std::vector<float>(host.Intensities().begin(), host.Intensities().begin() + n)};
}

// Equal indices, and intensities equal to the bit (a -0 is not a +0).
void ExpectSameSpots(const Spots& expected, const Spots& actual, const std::string& what) {
  EXPECT_EQ(expected.indices, actual.indices) << what;
  ASSERT_EQ(expected.intensities.size(), actual.intensities.size()) << what;
  for (size_t i = 0; i < expected.intensities.size(); ++i)
    EXPECT_EQ(0, std::memcmp(&expected.intensities[i], &actual.intensities[i], sizeof(float)))
        << what << ": spot " << i << ", " << expected.intensities[i] << " vs "
        << actual.intensities[i];
}

// Every form; all must agree exactly with the per-pixel form. The border is the exported
// detector's unless a case says otherwise.
Spots Detect(const HostImage<float>& frame, const SpotDetectorConfig& config,
             SpotBorder border) {
  Spots perPixel = DetectOnStream(frame, config, border, DetectionForm::PerPixel);
  for (DetectionForm form : StreamForms())
    ExpectSameSpots(perPixel, DetectOnStream(frame, config, border, form),
                    std::string("SpotDetector on a stream, ") + device::DetectionFormName(form));
  ExpectSameSpots(perPixel, DetectOnHost(frame, config, border), "HostSpotDetector");
  return perPixel;
}

Spots Detect(const HostImage<float>& frame, const SpotDetectorConfig& config) {
  return Detect(frame, config, RoiInsideBorder(config.roisize));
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
// of them with a pixel count that is not a multiple of the host's 16-entry chunks). Without a
// border, every pixel is one.
TEST(SpotDetector, FlatDifferenceMarksEveryPixelInsideTheBorder) {
  PINPOINT_REQUIRE_DEVICE();
  const int r = 7, h = r / 2;
  const SpotDetectorConfig config{1, 1, 3, r, -1.f, 1.f};
  for (auto [width, height] : {std::pair{64, 40}, std::pair{37, 23}}) {
    const Spots spots = Detect(HostImage<float>(width, height), config);
    std::vector<int> expected;
    for (int y = h + 1; y + (r - h) < height - 1; ++y)
      for (int x = h + 1; x + (r - h) < width - 1; ++x) expected.push_back(y * width + x);
    EXPECT_EQ(spots.indices, expected) << width << " x " << height;
    EXPECT_EQ(spots.indices.size(), size_t((width - 9) * (height - 9)));

    const Spots everywhere = Detect(HostImage<float>(width, height), config, kNoBorder);
    ASSERT_EQ(everywhere.indices.size(), size_t(width * height)) << width << " x " << height;
    for (int i = 0; i < width * height; ++i) EXPECT_EQ(everywhere.indices[size_t(i)], i);
  }
}

struct BorderCase {
  int x, y;
  bool accepted;
};

class SpotDetectorBorder : public testing::TestWithParam<BorderCase> {};

// roisize 7 (h = 3) in a 64 x 40 frame: with the exported detector's rule columns 4 ... 58 and rows
// 4 ... 34 carry spots; without a border the same single pixel is a spot wherever it lies.
TEST_P(SpotDetectorBorder, SpotNeedsRoomForItsRoiUnlessThereIsNoBorder) {
  PINPOINT_REQUIRE_DEVICE();
  const BorderCase& c = GetParam();
  const HostImage<float> frame = FrameWithPixels(64, 40, {{c.x, c.y}});
  const SpotDetectorConfig config{1, 3, 3, 7, 0.f, 1e6f};
  const std::vector<int> spot{c.y * 64 + c.x};
  EXPECT_EQ(Detect(frame, config).indices, c.accepted ? spot : std::vector<int>{});
  EXPECT_EQ(Detect(frame, config, kNoBorder).indices, spot);
}

INSTANTIATE_TEST_SUITE_P(Sides, SpotDetectorBorder,
                         testing::Values(BorderCase{3, 20, false}, BorderCase{4, 20, true},
                                         BorderCase{58, 20, true}, BorderCase{59, 20, false},
                                         BorderCase{30, 3, false}, BorderCase{30, 4, true},
                                         BorderCase{30, 34, true}, BorderCase{30, 35, false},
                                         BorderCase{0, 0, false}, BorderCase{63, 39, false},
                                         BorderCase{0, 39, false}, BorderCase{63, 1, false}),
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

// Every device allocation of a detector's working set can fail, and each failure is reported.
TEST(SpotDetector, FailedAllocationIsReported) {
  PINPOINT_REQUIRE_DEVICE();
  // A detector's spot list (indices, intensities and count), and for the per-pixel form its
  // passes' working set: four images, the candidate map and the partition's scratch.
  struct Case {
    std::string name;
    int allocations;
    std::function<void()> make;
  };
  std::vector<Case> cases;
  for (DetectionForm form : StreamForms())
    cases.push_back({std::string("SpotDetector, ") + device::DetectionFormName(form),
                     form == DetectionForm::PerPixel ? 3 + 6 : 3,
                     [form] { SpotDetector(64, 64, form); }});
  for (const auto& c : cases) {
    for (int skip = 0; skip < c.allocations; ++skip) {
      device::testing::FailNextAllocations(1, skip);
      EXPECT_THROW(c.make(), DeviceError) << c.name << ", allocation " << skip;
      device::testing::FailNextAllocations(0);
    }
    device::testing::FailNextAllocations(1, c.allocations);  // one more than it makes
    EXPECT_NO_THROW(c.make()) << c.name;
    device::testing::FailNextAllocations(0);
  }
}

// Each form runs the detection in the order of the frame's stream: it waits for the work queued
// before it (here the frame's upload, held behind a gate), and the host sees the count once the
// stream has done it.
TEST(SpotDetector, DetectionKeepsStreamOrder) {
  PINPOINT_REQUIRE_DEVICE();
  const HostImage<float> frame = FrameWithPixels(64, 64, {{20, 30}});
  for (DetectionForm form : StreamForms()) {
    SCOPED_TRACE(device::DetectionFormName(form));
    SpotDetector detector(64, 64, form);
    DeviceImage<float> image(64, 64);  // poison until the upload
    std::atomic<bool> open{false};
    device::Stream stream = nullptr;
    device::StreamCreate(&stream);
    device::LaunchHostTask(stream, [&open] { while (!open.load()) std::this_thread::yield(); });
    const size_t row = 64 * sizeof(float);
    device::Memcpy2DAsync(image.data, size_t(image.pitch), frame.pixels.data(), row, row, 64,
                          device::CopyKind::HostToDevice, stream);
    detector.Detect(image, stream, kSingleScale);
    EXPECT_EQ(device::StreamQuery(stream), device::kErrorNotReady);
    EXPECT_EQ(detector.Count(), 0);
    open = true;
    EXPECT_EQ(device::StreamSynchronize(stream), device::kSuccess);
    device::StreamDestroy(stream);
    EXPECT_EQ(detector.Count(), 1);
    EXPECT_EQ(DownloadFront(detector.GetSpotList().indices, detector.Count()),
              std::vector<int>{30 * 64 + 20});
  }
}

// The row form against the per-pixel form on frames with many spots, for configurations whose
// windows are odd, even, longer than the frame or of the first size larger than the second, and
// for any number of bands: spots and values equal to the bit.
enum class FrameKind { SpotsOnNoise, SmallIntegers, SignedZerosAndNaN };

struct FormCase {
  FrameKind kind;
  int width, height;
  SpotDetectorConfig config;
};

HostImage<float> MakeFrame(const FormCase& c) {
  std::mt19937 rng(unsigned(c.width * 1000 + c.height));
  HostImage<float> frame(c.width, c.height);
  switch (c.kind) {
    case FrameKind::SpotsOnNoise: {
      std::uniform_real_distribution<float> noise(0.f, 20.f), where(0.f, 1.f);
      for (float& p : frame.pixels) p = noise(rng);
      for (int s = 0; s < c.width * c.height / 60; ++s) {
        const float cx = where(rng) * float(c.width), cy = where(rng) * float(c.height);
        for (int y = 0; y < c.height; ++y)
          for (int x = 0; x < c.width; ++x) {
            const float dx = float(x) - cx, dy = float(y) - cy;
            frame(x, y) += 500.f * std::exp(-(dx * dx + dy * dy) / 3.4f);
          }
      }
      break;
    }
    case FrameKind::SmallIntegers: {  // plateaus and ties everywhere
      std::uniform_int_distribution<int> value(0, 3);
      for (float& p : frame.pixels) p = float(value(rng));
      break;
    }
    case FrameKind::SignedZerosAndNaN: {  // the folds' order decides the sign of a zero
      std::uniform_int_distribution<int> value(0, 40);
      for (float& p : frame.pixels) {
        const int v = value(rng);
        p = v == 0 ? NAN : v % 2 ? -0.f : 0.f;
      }
      break;
    }
  }
  return frame;
}

std::string FormCaseName(const testing::TestParamInfo<FormCase>& info) {
  static const char* kinds[] = {"SpotsOnNoise", "SmallIntegers", "SignedZerosAndNaN"};
  const FormCase& c = info.param;
  return std::string(kinds[int(c.kind)]) + "_" + std::to_string(c.width) + "x" +
         std::to_string(c.height) + "_box" + std::to_string(c.config.uniformFilter1Size) + "_" +
         std::to_string(c.config.uniformFilter2Size) + "_max" +
         std::to_string(c.config.maxFilterSize) + "_roi" + std::to_string(c.config.roisize);
}

class SpotDetectorForms : public testing::TestWithParam<FormCase> {};

TEST_P(SpotDetectorForms, RowFormEqualsPerPixelFormForAnyBands) {
  PINPOINT_REQUIRE_DEVICE();
  const FormCase& c = GetParam();
  const HostImage<float> frame = MakeFrame(c);
  for (SpotBorder border : {RoiInsideBorder(c.config.roisize), kNoBorder}) {
    SCOPED_TRACE(::testing::Message() << "border " << border.low << ", " << border.high);
    const Spots expected = Detect(frame, c.config, border);  // holds every detector to it
    EXPECT_GT(expected.indices.size(), 3u) << "the frame must hold spots to compare";
    for (int bands : {1, 2, 5, 13, c.height}) {
      std::vector<int> indices(frame.pixels.size(), -7);
      std::vector<float> intensities(frame.pixels.size());
      const int n = detection::DetectInRows(frame.View(), c.config, border, indices.data(),
                                            intensities.data(), bands);
      indices.resize(size_t(n));
      intensities.resize(size_t(n));
      ExpectSameSpots(expected, {indices, intensities}, std::to_string(bands) + " bands");
    }
  }
}

// The row form on every host target this CPU supports (core/HostTarget.h) finds the per-pixel
// form's spots, to the bit.
TEST_P(SpotDetectorForms, RowFormOnEveryHostTargetEqualsPerPixelForm) {
  PINPOINT_REQUIRE_DEVICE();
  const FormCase& c = GetParam();
  const HostImage<float> frame = MakeFrame(c);
  const SpotBorder border = RoiInsideBorder(c.config.roisize);
  const Spots expected = Detect(frame, c.config, border);
  const HostTarget chosen = ActiveHostTarget();
  int targets = 0;
  for (HostTarget t : {HostTarget::kBaseline, HostTarget::kX86_64_V3, HostTarget::kX86_64_V4}) {
    if (!HostTargetSupported(t)) continue;
    ++targets;
    SetHostTargetForTesting(t);
    std::vector<int> indices(frame.pixels.size(), -7);
    std::vector<float> intensities(frame.pixels.size());
    const int n = detection::DetectInRows(frame.View(), c.config, border, indices.data(),
                                          intensities.data(), 5);
    indices.resize(size_t(n));
    intensities.resize(size_t(n));
    ExpectSameSpots(expected, {indices, intensities}, HostTargetName(t));
  }
  SetHostTargetForTesting(chosen);
  if (targets < 2) GTEST_SKIP() << "this build or CPU has the baseline target only";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpotDetectorForms,
    testing::Values(FormCase{FrameKind::SpotsOnNoise, 83, 131, {3, 9, 5, 7, 30.f, 1e6f}},
                    FormCase{FrameKind::SpotsOnNoise, 64, 100, {1, 9, 5, 7, 10.f, 1e6f}},
                    FormCase{FrameKind::SpotsOnNoise, 100, 70, {4, 6, 2, 5, 5.f, 1e6f}},
                    FormCase{FrameKind::SpotsOnNoise, 37, 50, {7, 3, 6, 3, 0.f, 1e6f}},
                    FormCase{FrameKind::SmallIntegers, 45, 61, {3, 9, 5, 7, -1e6f, 1e6f}},
                    FormCase{FrameKind::SmallIntegers, 16, 40, {2, 5, 3, 3, -1.f, 1.f}},
                    FormCase{FrameKind::SmallIntegers, 9, 12, {25, 3, 3, 3, -1e6f, 1e6f}},
                    FormCase{FrameKind::SmallIntegers, 9, 12, {1, 1, 41, 3, -1e6f, 1e6f}},
                    FormCase{FrameKind::SignedZerosAndNaN, 50, 33, {1, 3, 5, 3, -1.f, 1.f}},
                    FormCase{FrameKind::SignedZerosAndNaN, 21, 60, {2, 4, 3, 5, -1.f, 1.f}}),
    FormCaseName);

}  // namespace
}  // namespace pinpoint
