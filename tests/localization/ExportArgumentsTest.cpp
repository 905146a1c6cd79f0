// Localization exports refuse what they cannot use, with a last error, a neutral return and
// nothing changed: the per-pixel switch of the photon conversion, the queue configuration of the
// Gaussian queue factories and the camera maps of the host pipeline.

#include "DeviceTest.h"
#include "QueueRun.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace pinpoint::testing {
namespace {

// Looks for a part of the message, so that a case can give only the field's name or the full text
// with its range and value.
bool LastErrorHas(const char* text) {
  return std::string(GetLastErrorMessage()).find(text) != std::string::npos;
}

// perPixel 2 once read width x height maps from one offset and one gain value.
TEST(FramesToPhotonsExport, OnlyScalarsOrMapsAreAccepted) {
  const int w = 8, h = 6;
  const std::vector<uint16_t> pixels(size_t(w * h), 300);
  // One value each, passed by address: only perPixel tells the export whether a single number or a
  // whole map lies behind the pointer.
  const float offset = 100, gain = 2;
  for (int perPixel : {2, -1, 1000000}) {
    SCOPED_TRACE(perPixel);
    // A converted pixel would be 100 here, so -9 shows that the output was left untouched.
    std::vector<float> photons(size_t(w * h), -9);
    ClearLastError();
    Localize_FramesToPhotons(pixels.data(), FramePixel_U16, 1, w, h, &offset, &gain, perPixel,
                             photons.data());
    EXPECT_TRUE(LastErrorHas("perPixel must be in [0, 1]")) << GetLastErrorMessage();
    for (float v : photons) ASSERT_EQ(v, -9);
  }
  ClearLastError();
  std::vector<float> photons(size_t(w * h));
  // The accepted scalar form, as a counterpart to the refusals: (300 - 100) / 2 = 100 photons, and
  // no error is set.
  Localize_FramesToPhotons(pixels.data(), FramePixel_U16, 1, w, h, &offset, &gain, 0, photons.data());
  EXPECT_STREQ(GetLastErrorMessage(), "");
  EXPECT_EQ(photons[7], 100.0f);
}

// A queue length of 0 never lets a caller push ("wait while length >= max"); stream and window
// counts without bound allocate without bound.
TEST(GaussQueueExports, RefuseQueueConfigurationsTheyCannotRun) {
  PINPOINT_REQUIRE_DEVICE();
  FactoryHandle detector = DetectorFactory(10);
  Gauss3D_Calibration calibration{{1.3f, -0.2f, 0.5f, 0}, {1.3f, 0.2f, 0.5f, 0}};
  struct Case {
    const char* name;
    // In the order width, height, maxQueueLength, frameWindow, numStreams.
    ImageQueueConfig config;
    const char* message;
  } cases[] = {
      {"no queue length", {32, 24, 0, 1, 3}, "maxQueueLength must be at least 1, got 0"},
      {"negative queue length", {32, 24, -5, 1, 3}, "maxQueueLength must be at least 1, got -5"},
      {"no streams", {32, 24, 10, 1, 0}, "numStreams"},
      {"too many streams", {32, 24, 10, 1, 65}, "numStreams must be in [1, 64], got 65"},
      {"no frame window", {32, 24, 10, 0, 3}, "frameWindow"},
      {"too long a frame window", {32, 24, 10, 1025, 3}, "frameWindow must be in [1, 1024], got 1025"},
  };
  for (const Case& c : cases) {
    // Both factories must refuse the same configurations with the same message, so each case runs
    // through the 2D and the 3D one.
    for (bool threeD : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (threeD ? ", 3D" : ", 2D"));
      ClearLastError();
      // Starts as null, so the check below catches a camera object handed out although no queue
      // was created.
      sCMOS_CalibrationTransform* camera = nullptr;
      QueueHandle queue(
          threeD ? Gauss3D_CreateImageQueue(&c.config, &calibration, 7, 10, detector.get(), &camera)
                 : Gauss2D_CreateImageQueue(&c.config, 1.3f, 7, 10, detector.get(), &camera));
      EXPECT_EQ(queue, nullptr);
      EXPECT_EQ(camera, nullptr);
      EXPECT_TRUE(LastErrorHas(c.message)) << GetLastErrorMessage();
    }
  }
  ClearLastError();
  // The shortest queue with the largest window and stream count, all of them allowed: together
  // with the refused 0, 1025 and 65 this pins the limits from both sides. The null camera argument
  // is accepted as well.
  const ImageQueueConfig limits{32, 24, 1, 1024, 64};
  QueueHandle queue(Gauss2D_CreateImageQueue(&limits, 1.3f, 7, 10, detector.get(), nullptr));
  EXPECT_NE(queue, nullptr) << GetLastErrorMessage();
}

// Lets a unique_ptr release the localizer through its own export, also when an ASSERT leaves the
// test early.
struct LocalizerDeleter {
  void operator()(HostLocalizer* l) const { HostLocalizer_Destroy(l); }
};

// One bright Gaussian spot on a flat background of 10.
std::vector<float> SpotFrame(int w, int h) {
  std::vector<float> frame(size_t(w * h), 10.0f);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The centre lies between pixels, at (15.3, 12.6). The nearest pixel, (15, 13), therefore
      // gets about 743 of the 800 above the background. The width 1.3 equals the sigma the
      // localizer is created with.
      const float dx = float(x) - 15.3f, dy = float(y) - 12.6f;
      frame[size_t(y * w + x)] += 800.0f * std::exp(-(dx * dx + dy * dy) / (2 * 1.3f * 1.3f));
    }
  return frame;
}

// Localizes a single frame. The room for 8 records matches the spot limit the localizer is created
// with below.
std::vector<EstimationResult4> LocalizeOne(HostLocalizer* host, const std::vector<float>& frame) {
  std::vector<EstimationResult4> records(8);
  std::vector<int32_t> frameNumbers(8);
  const int n = HostLocalizer_LocalizeFrames(host, frame.data(), 1, 0, records.data(),
                                             int64_t(records.size() * sizeof(EstimationResult4)),
                                             frameNumbers.data());
  // A negative count reports failure; it becomes an empty list here, which the callers' check for
  // exactly one record then catches.
  records.resize(size_t(n > 0 ? n : 0));
  return records;
}

// Gain -2 once gave records with intensities near -1300 that were classified converged.
TEST(HostLocalizerExport, RefusesCameraMapsThatCannotCorrectAndKeepsTheMapsInForce) {
  const int w = 32, h = 24, n = w * h;
  const SpotDetectorConfig detector{3, 9, 5, 7, 20, 1e30f};
  std::unique_ptr<HostLocalizer, LocalizerDeleter> host(
      HostLocalizer_Create2D(w, h, 1.3f, 7, 8, &detector));
  ASSERT_TRUE(host) << GetLastErrorMessage();
  const std::vector<float> frame = SpotFrame(w, h);
  // The reference is taken before any calibration call, so it shows the maps in force at creation.
  const std::vector<EstimationResult4> before = LocalizeOne(host.get(), frame);
  ASSERT_EQ(before.size(), 1u) << GetLastErrorMessage();

  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    int map;  // 0 offset, 1 gain, 2 variance
    float value;
    const char* message;
  } cases[] = {
      {"negative gain", 1, -2, "gain[40] must be positive and finite, got -2"},
      {"NaN gain", 1, kNaN, "gain[40] must be positive and finite, got nan"},
      {"infinite offset", 0, kInf, "offset[40] must be finite, got inf"},
      {"negative variance", 2, -1, "variance[40] must be finite and not negative, got -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Offset 0, gain 1 and variance 0 are valid values, so the single bad entry is the only ground
    // for refusal. Index 40 counts row by row: in a frame 32 wide it is column 8 of row 1, and the
    // message must name that index.
    std::vector<float> maps[3] = {std::vector<float>(size_t(n), 0), std::vector<float>(size_t(n), 1),
                                  std::vector<float>(size_t(n), 0)};
    maps[c.map][40] = c.value;
    ClearLastError();
    HostLocalizer_SetCameraCalibration(host.get(), maps[0].data(), maps[1].data(), maps[2].data());
    EXPECT_TRUE(LastErrorHas(c.message)) << GetLastErrorMessage();
    const std::vector<EstimationResult4> after = LocalizeOne(host.get(), frame);
    ASSERT_EQ(after.size(), 1u);
    // Compared byte by byte, not within a tolerance: a refused call must leave the localizer's
    // results exactly as they were. The host is shared by all cases, so a change made by one would
    // also show in those after it.
    EXPECT_EQ(std::memcmp(&after[0], &before[0], sizeof(EstimationResult4)), 0);
  }
  // The last refused call leaves its message behind; clearing it keeps it out of tests that run
  // later.
  ClearLastError();
}

}  // namespace
}  // namespace pinpoint::testing
