// The exports of spot detection and camera calibration, called as a C caller would.

#include "DeviceTest.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The threshold keeps the texture of the frames (values 0 ... 12) from making spots.
constexpr SpotDetectorConfig kConfig{1, 9, 5, 7, 100.f, 1e6f};

// Output buffers filled with the marker -7, with room for one spot more than the call is told
// about, so a write past the limit shows.
struct Outputs {
  // For maxSpots 5 and roisize 7 this gives 6 intensities, 12 corner values and 6 * 49 = 294 ROI
  // values. With maxSpots 0 the buffers still have one slot, so their pointers aren't null.
  explicit Outputs(int maxSpots, int roisize = 7)
      : intensities(size_t(maxSpots) + 1, -7.f),
        corners(2 * (size_t(maxSpots) + 1), -7),
        rois((size_t(maxSpots) + 1) * size_t(roisize * roisize), -7.f) {}
  // Covers the spare slot too. Exact comparison is right because the marker is only stored and
  // read back.
  bool Untouched() const {
    for (float v : intensities)
      if (v != -7.f) return false;
    for (int v : corners)
      if (v != -7) return false;
    for (float v : rois)
      if (v != -7.f) return false;
    return true;
  }
  std::vector<float> intensities;
  // Two values per spot, x then y.
  std::vector<int32_t> corners;
  std::vector<float> rois;
};

// Each spot is a single pixel of 1000 that replaces the texture. Positions are (x, y) and must lie
// inside the frame, as nothing checks them here: (12, 8) at width 70 is index 572.
std::vector<float> FrameWithSpots(int width, int height, const std::vector<std::pair<int, int>>& at) {
  std::vector<float> frame(size_t(width * height));
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = float(i % 13);  // texture for the ROIs
  for (auto [x, y] : at) frame[size_t(y * width + x)] = 1000.f;
  return frame;
}

// Clears the last error first, so a message found afterwards belongs to this call. The limit
// passed as maxSpots must not exceed the one out was built with.
int Process(const std::vector<float>& frame, int width, int height, int maxSpots, Outputs& out,
            const SpotDetectorConfig* config = &kConfig) {
  ClearLastError();
  return SpotDetector_ProcessFrame(frame.data(), width, height, maxSpots, out.intensities.data(),
                                   out.corners.data(), out.rois.data(), config);
}

// A non-square frame: corners are (k mod width - h, k div width - h) and each ROI is the frame's
// block from its corner; maxSpots below the number found keeps the first spots in raster order.
TEST(SpotDetectorProcessFrame, ReportsRoisOfTheFirstSpotsInRasterOrder) {
  PINPOINT_REQUIRE_DEVICE();
  const int width = 70, height = 40;
  // Given out of raster order on purpose: (50, 8) is index 610 and (12, 8) is index 572, so the
  // second must be reported first.
  const std::vector<std::pair<int, int>> spots = {{50, 8}, {12, 8}, {30, 20}, {60, 33}};
  const std::vector<float> frame = FrameWithSpots(width, height, spots);
  Outputs all(10);
  ASSERT_EQ(Process(frame, width, height, 10, all), 4) << GetLastErrorMessage();
  const std::pair<int, int> rasterOrder[] = {{12, 8}, {50, 8}, {30, 20}, {60, 33}};
  for (int i = 0; i < 4; ++i) {
    const auto [x, y] = rasterOrder[i];
    // Half of the ROI size 7 is 3, so the spot at (12, 8) has its corner at (9, 5).
    EXPECT_EQ(all.corners[size_t(2 * i)], x - 3);
    EXPECT_EQ(all.corners[size_t(2 * i + 1)], y - 3);
    // Only a lower bound, but far above the texture's maximum of 12.
    EXPECT_GT(all.intensities[size_t(i)], 900.f);
    // ROIs are stored one after another, row by row, and hold unchanged frame pixels. For i = 1,
    // ry = 2, rx = 3, ROI value 66 must equal frame value 7 * 70 + 50 = 540.
    for (int ry = 0; ry < 7; ++ry)
      for (int rx = 0; rx < 7; ++rx)
        ASSERT_EQ(all.rois[size_t((i * 7 + ry) * 7 + rx)],
                  frame[size_t((y - 3 + ry) * width + x - 3 + rx)]);
  }
  EXPECT_EQ(all.intensities[4], -7.f);  // nothing past the count

  Outputs two(2);
  ASSERT_EQ(Process(frame, width, height, 2, two), 2);
  // Four integers are the corners of two spots, (9, 5) and (47, 5).
  EXPECT_EQ(std::vector<int32_t>(two.corners.begin(), two.corners.begin() + 4),
            std::vector<int32_t>(all.corners.begin(), all.corners.begin() + 4));
  EXPECT_EQ(two.intensities[2], -7.f);
  EXPECT_EQ(two.corners[4], -7);

  // A limit of zero is a valid request: it returns 0 like a failed call, and only the empty
  // message tells them apart.
  Outputs none(0);
  EXPECT_EQ(Process(frame, width, height, 0, none), 0);
  EXPECT_TRUE(none.Untouched());
  EXPECT_STREQ(GetLastErrorMessage(), "");
}

TEST(SpotDetectorProcessFrame, BadArgumentsReturnZeroAndWriteNothing) {
  const std::vector<float> frame = FrameWithSpots(32, 32, {{16, 16}});
  // The cases below hold pointers to these, so they must live as long as the loop.
  const SpotDetectorConfig badWindow{0, 9, 5, 7, 0.f, 1e6f}, badRoi{1, 9, 5, 0, 0.f, 1e6f};
  // Each case has one thing wrong, so its message can't come from another fault.
  struct Case {
    const char* what;
    const float* frame;
    int width, height, maxSpots;
    bool nullOutputs;
    const SpotDetectorConfig* config;
  } cases[] = {
      {"negative maxSpots", frame.data(), 32, 32, -1, false, &kConfig},
      {"zero width", frame.data(), 0, 32, 5, false, &kConfig},
      {"negative height", frame.data(), 32, -4, 5, false, &kConfig},
      {"null frame", nullptr, 32, 32, 5, false, &kConfig},
      {"null config", frame.data(), 32, 32, 5, false, nullptr},
      {"null outputs", frame.data(), 32, 32, 5, true, &kConfig},
      {"window size 0", frame.data(), 32, 32, 5, false, &badWindow},
      {"roisize 0", frame.data(), 32, 32, 5, false, &badRoi},
  };
  for (const Case& c : cases) {
    // Fresh buffers for each case, sized for 5 spots whatever limit the case passes, keep a stray
    // write from being blamed on the next one.
    Outputs out(5);
    ClearLastError();
    const int n = SpotDetector_ProcessFrame(c.frame, c.width, c.height, c.maxSpots,
                                            c.nullOutputs ? nullptr : out.intensities.data(),
                                            c.nullOutputs ? nullptr : out.corners.data(),
                                            c.nullOutputs ? nullptr : out.rois.data(), c.config);
    EXPECT_EQ(n, 0) << c.what;
    EXPECT_NE(std::string(GetLastErrorMessage()), "") << c.what;
    EXPECT_TRUE(out.Untouched()) << c.what;
  }
}

TEST(SpotDetectorConfigure, FactoriesForValidConfigurationsOnly) {
  ClearLastError();
  ISpotDetectorFactory* factory = SpotDetector_Configure(&kConfig);
  EXPECT_NE(factory, nullptr);
  EXPECT_STREQ(GetLastErrorMessage(), "");
  // The caller owns the factory and hands it back here; null is accepted and reports no error.
  SpotDetector_DestroyFactory(factory);
  SpotDetector_DestroyFactory(nullptr);
  EXPECT_STREQ(GetLastErrorMessage(), "");

  // Each entry spoils one of the first four fields, with the others valid.
  const SpotDetectorConfig bad[] = {{0, 9, 5, 7, 0, 1}, {3, -1, 5, 7, 0, 1}, {3, 9, 0, 7, 0, 1},
                                    {3, 9, 5, 0, 0, 1}};
  for (const SpotDetectorConfig& config : bad) {
    ClearLastError();
    EXPECT_EQ(SpotDetector_Configure(&config), nullptr);
    EXPECT_NE(std::string(GetLastErrorMessage()), "");
  }
  ClearLastError();
  EXPECT_EQ(SpotDetector_Configure(nullptr), nullptr);
  EXPECT_NE(std::string(GetLastErrorMessage()), "");
}

// The three value arrays are valid, so the message has to name the transform.
TEST(sCMOSSetCameraCalibration, NullTransformIsReported) {
  const float values[4] = {1, 1, 1, 1};
  ClearLastError();
  sCMOS_SetCameraCalibration(nullptr, values, values, values);
  EXPECT_STREQ(GetLastErrorMessage(), "calibration transform is null");
}

}  // namespace
