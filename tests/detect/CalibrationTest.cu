// The camera calibration transform: the per-pixel correction, replacement of the maps as a whole,
// refusals that keep the maps in use.

#include "DetectTestSupport.h"
#include "DeviceTest.h"
#include "core/DeviceError.h"
#include "detect/camera/sCMOS_CalibrationTransform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace pinpoint {
namespace {

using detect_test::Download;
using detect_test::RandomImage;
using detect_test::Upload;

struct Calibration {
  std::vector<float> offset, gain, variance;
};

Calibration Uniform(int n, float offset, float gain, float variance) {
  return {std::vector<float>(size_t(n), offset), std::vector<float>(size_t(n), gain),
          std::vector<float>(size_t(n), variance)};
}

void Set(sCMOS_CalibrationTransform& transform, const Calibration& c) {
  transform.SetCalibration(c.offset.data(), c.gain.data(), c.variance.data());
}

HostImage<float> Corrected(sCMOS_CalibrationTransform& transform, const HostImage<float>& frame) {
  DeviceImage<float> image = Upload(frame);
  transform.ProcessImage(image, device::kDefaultStream);
  return Download(image);
}

TEST(sCMOSCalibration, CorrectsEveryPixelWithItsOwnMaps) {
  PINPOINT_REQUIRE_DEVICE();
  const int width = 21, height = 13, n = width * height;
  sCMOS_CalibrationTransform transform(ImageQueueConfig(width, height, 20, 1, 3));
  Calibration c = Uniform(n, 100.f, 2.f, 8.f);
  HostImage<float> frame(width, height);
  frame.pixels.assign(size_t(n), 300.f);
  Set(transform, c);
  EXPECT_EQ(Corrected(transform, frame)(7, 5), 102.f);  // (300 - 100) / 2 + 8 / 4

  // Maps that differ per pixel: each pixel uses its own offset, gain and variance.
  const HostImage<float> offsets = RandomImage(width, height, 1), raw = RandomImage(width, height, 2);
  for (int i = 0; i < n; ++i) {
    c.offset[size_t(i)] = offsets.pixels[size_t(i)];
    c.gain[size_t(i)] = 1.5f + float(i % 7);
    c.variance[size_t(i)] = float(i % 11);
  }
  Set(transform, c);
  const HostImage<float> out = Corrected(transform, raw);
  for (size_t i = 0; i < size_t(n); ++i) {
    const float gain = c.gain[i];
    ASSERT_EQ(out.pixels[i], (raw.pixels[i] - c.offset[i]) / gain + c.variance[i] / (gain * gain))
        << "pixel " << i;
  }
}

TEST(sCMOSCalibration, IdentityUntilSetAndReplacedByTheLastCall) {
  PINPOINT_REQUIRE_DEVICE();
  const int width = 16, height = 9, n = width * height;
  sCMOS_CalibrationTransform transform(ImageQueueConfig(width, height, 20, 1, 3));
  const HostImage<float> frame = RandomImage(width, height, 3);
  EXPECT_EQ(Corrected(transform, frame).pixels, frame.pixels);

  Set(transform, Uniform(n, 100.f, 2.f, 8.f));
  Set(transform, Uniform(n, 10.f, 4.f, 32.f));
  HostImage<float> flat(width, height);
  flat.pixels.assign(size_t(n), 50.f);
  for (float v : Corrected(transform, flat).pixels) ASSERT_EQ(v, (50.f - 10.f) / 4.f + 2.f);
}

// The uniform form against maps that hold its values everywhere: the same pixels to the bit, for
// cameras with and without a noise term or an offset, and a gain below 1; a frame with -0, huge and
// tiny values included. The identity camera passes frames as they are (-0 stays -0, where maps of
// it give 0). Switching between the forms takes the last call's.
TEST(sCMOSCalibration, UniformCameraGivesThePixelsOfItsMaps) {
  PINPOINT_REQUIRE_DEVICE();
  const int width = 37, height = 19, n = width * height;  // rows of a pitch beyond their width
  HostImage<float> frame = RandomImage(width, height, 4);
  frame.pixels[0] = -0.f, frame.pixels[1] = 3e38f, frame.pixels[2] = 1e-30f, frame.pixels[3] = 0.f;
  struct Case {
    float offset, gain, variance;
  } cases[] = {{100.f, 2.f, 8.f}, {3.5f, 0.7f, 0.f}, {-12.f, 1.f, 2.25f}, {0.f, 2.f, 0.f}, {0.1f, 3.3f, 0.4f}};
  sCMOS_CalibrationTransform maps(ImageQueueConfig(width, height, 20, 1, 3));
  sCMOS_CalibrationTransform uniform(ImageQueueConfig(width, height, 20, 1, 3));
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << ", gain " << c.gain << ", variance " << c.variance);
    Set(maps, Uniform(n, c.offset, c.gain, c.variance));
    uniform.SetUniformCalibration(c.offset, c.gain, c.variance);
    const HostImage<float> expected = Corrected(maps, frame), actual = Corrected(uniform, frame);
    for (size_t i = 0; i < size_t(n); ++i) {
      ASSERT_EQ(std::memcmp(&expected.pixels[i], &actual.pixels[i], sizeof(float)), 0)
          << "pixel " << i << ": " << expected.pixels[i] << " vs " << actual.pixels[i];
      const float byHand = (frame.pixels[i] - c.offset) / c.gain + c.variance / (c.gain * c.gain);
      ASSERT_EQ(actual.pixels[i], byHand) << "pixel " << i;
    }
  }
  // The identity passes frames as they are, -0 included.
  uniform.SetUniformCalibration(0.f, 1.f, 0.f);
  const HostImage<float> same = Corrected(uniform, frame);
  EXPECT_EQ(std::memcmp(same.pixels.data(), frame.pixels.data(), size_t(n) * sizeof(float)), 0);

  // Maps after the uniform form, and the uniform form after maps: the last call's camera.
  Set(uniform, Uniform(n, 10.f, 4.f, 32.f));
  HostImage<float> flat(width, height);
  flat.pixels.assign(size_t(n), 50.f);
  for (float v : Corrected(uniform, flat).pixels) ASSERT_EQ(v, (50.f - 10.f) / 4.f + 2.f);
  uniform.SetUniformCalibration(100.f, 2.f, 8.f);
  for (float v : Corrected(uniform, flat).pixels) ASSERT_EQ(v, (50.f - 100.f) / 2.f + 2.f);
}

// A uniform camera corrects in the push's conversion: for every pixel type, the floats the upload's
// correction gives the converted pixels, to the bit; maps and the identity leave the frame to the
// upload (false, nothing written).
TEST(sCMOSCalibration, UniformCameraCorrectsAsThePushConverts) {
  PINPOINT_REQUIRE_DEVICE();
  const int width = 29, height = 7, n = width * height;
  std::vector<uint8_t> u8(size_t(n) + 1);
  std::vector<uint16_t> u16(size_t(n) + 1);
  std::vector<float> f32(size_t(n) + 1);
  for (int i = 0; i < n + 1; ++i)
    u8[size_t(i)] = uint8_t(i * 37), u16[size_t(i)] = uint16_t(i * 2711), f32[size_t(i)] = float(i) * -0.37f + 20.f;
  struct Case {
    const char* name;
    FramePixelType type;
    const void* pixels;  // one element in: the pixels need not be aligned
  } cases[] = {{"u8", FramePixel_U8, u8.data() + 1},
               {"u16", FramePixel_U16, reinterpret_cast<const unsigned char*>(u16.data()) + 1},
               {"f32", FramePixel_F32, reinterpret_cast<const unsigned char*>(f32.data()) + 2}};
  sCMOS_CalibrationTransform transform(ImageQueueConfig(width, height, 20, 1, 3));
  std::vector<float> out(size_t(n), -1.f);
  EXPECT_FALSE(transform.ConvertOnPush(u8.data(), FramePixel_U8, size_t(n), out.data())) << "the identity";
  Set(transform, Uniform(n, 100.f, 2.f, 8.f));
  EXPECT_FALSE(transform.ConvertOnPush(u8.data(), FramePixel_U8, size_t(n), out.data())) << "maps";
  for (float v : out) ASSERT_EQ(v, -1.f) << "nothing written";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostImage<float> frame(width, height);  // what the push converts without a camera
    for (int i = 0; i < n; ++i) {
      const auto* p = static_cast<const unsigned char*>(c.pixels);
      if (c.type == FramePixel_U8) frame.pixels[size_t(i)] = float(p[i]);
      if (c.type == FramePixel_U16) { uint16_t v; std::memcpy(&v, p + 2 * i, 2); frame.pixels[size_t(i)] = float(v); }
      if (c.type == FramePixel_F32) std::memcpy(&frame.pixels[size_t(i)], p + 4 * i, 4);
    }
    Set(transform, Uniform(n, 3.5f, 0.7f, 1.5f));
    const HostImage<float> expected = Corrected(transform, frame);
    transform.SetUniformCalibration(3.5f, 0.7f, 1.5f);
    ASSERT_TRUE(transform.ConvertOnPush(c.pixels, c.type, size_t(n), out.data()));
    EXPECT_EQ(std::memcmp(out.data(), expected.pixels.data(), size_t(n) * sizeof(float)), 0);
  }
  EXPECT_FALSE(transform.ConvertOnPush(u8.data(), FramePixelType(7), size_t(n), out.data())) << "unknown type";
}

// A uniform camera that no map could hold is refused naming the value, and the one in use stays;
// it allocates nothing, so no device allocation can fail it.
TEST(sCMOSCalibration, UniformRefusalsKeepTheCameraInUse) {
  PINPOINT_REQUIRE_DEVICE();
  const int width = 12, height = 8, n = width * height;
  sCMOS_CalibrationTransform transform(ImageQueueConfig(width, height, 20, 1, 3));
  transform.SetUniformCalibration(100.f, 2.f, 8.f);
  constexpr float kInf = std::numeric_limits<float>::infinity(), kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float offset, gain, variance;
    const char* message;
  } cases[] = {
      {0.f, -2.f, 0.f, "uniform gain must be positive and finite, got -2"},
      {0.f, 0.f, 0.f, "uniform gain must be positive and finite, got 0"},
      {0.f, kInf, 0.f, "uniform gain must be positive and finite, got inf"},
      {kNaN, 1.f, 0.f, "uniform offset must be finite, got nan"},
      {0.f, 1.f, -1.f, "uniform variance must be finite and not negative, got -1"},
      {0.f, 1.f, kNaN, "uniform variance must be finite and not negative, got nan"},
  };
  HostImage<float> frame(width, height);
  frame.pixels.assign(size_t(n), 300.f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      transform.SetUniformCalibration(c.offset, c.gain, c.variance);
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    for (float v : Corrected(transform, frame).pixels) ASSERT_EQ(v, 102.f);
  }
  device::testing::FailNextAllocations(3);
  EXPECT_NO_THROW(transform.SetUniformCalibration(0.f, 4.f, 16.f));
  device::testing::FailNextAllocations(0);
  for (float v : Corrected(transform, frame).pixels) ASSERT_EQ(v, 76.f);
}

TEST(sCMOSCalibration, RefusalsKeepTheMapsInUse) {
  PINPOINT_REQUIRE_DEVICE();
  const int width = 12, height = 8, n = width * height;
  sCMOS_CalibrationTransform transform(ImageQueueConfig(width, height, 20, 1, 3));
  const Calibration c = Uniform(n, 100.f, 2.f, 8.f);
  Set(transform, c);
  EXPECT_THROW(transform.SetCalibration(nullptr, c.gain.data(), c.variance.data()),
               std::invalid_argument);
  EXPECT_THROW(transform.SetCalibration(c.offset.data(), nullptr, c.variance.data()),
               std::invalid_argument);
  EXPECT_THROW(transform.SetCalibration(c.offset.data(), c.gain.data(), nullptr),
               std::invalid_argument);
  const Calibration other = Uniform(n, 0.f, 1.f, 0.f);
  for (int skip = 0; skip < 3; ++skip) {
    device::testing::FailNextAllocations(1, skip);
    EXPECT_THROW(Set(transform, other), DeviceError);
    device::testing::FailNextAllocations(0);
  }
  HostImage<float> frame(width, height);
  frame.pixels.assign(size_t(n), 300.f);
  for (float v : Corrected(transform, frame).pixels) ASSERT_EQ(v, 102.f);

  DeviceImage<float> wrongSize(width, height + 1);
  EXPECT_THROW(transform.ProcessImage(wrongSize, device::kDefaultStream), std::invalid_argument);
}

// Maps that would flip or poison every corrected pixel are refused through the export, naming the
// map and pixel, and the maps in use stay.
TEST(sCMOSCalibration, ExportRefusesMapsThatCannotCorrect) {
  PINPOINT_REQUIRE_DEVICE();
  const int width = 12, height = 8, n = width * height;
  sCMOS_CalibrationTransform transform(ImageQueueConfig(width, height, 20, 1, 3));
  Set(transform, Uniform(n, 100.f, 2.f, 8.f));
  constexpr float kInf = std::numeric_limits<float>::infinity(), kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    int map;  // 0 offset, 1 gain, 2 variance
    float value;
    const char* message;
  } cases[] = {
      {"negative gain", 1, -2.f, "gain[5] must be positive and finite, got -2"},
      {"zero gain", 1, 0.f, "gain[5] must be positive and finite, got 0"},
      {"NaN gain", 1, kNaN, "gain[5] must be positive and finite, got nan"},
      {"infinite gain", 1, kInf, "gain[5]"},
      {"NaN offset", 0, kNaN, "offset[5] must be finite, got nan"},
      {"infinite offset", 0, -kInf, "offset[5] must be finite, got -inf"},
      {"negative variance", 2, -1.f, "variance[5] must be finite and not negative, got -1"},
      {"NaN variance", 2, kNaN, "variance[5] must be finite and not negative, got nan"},
  };
  HostImage<float> frame(width, height);
  frame.pixels.assign(size_t(n), 300.f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calibration bad = Uniform(n, 0.f, 1.f, 0.f);
    std::vector<float>* maps[] = {&bad.offset, &bad.gain, &bad.variance};
    (*maps[c.map])[5] = c.value;
    ClearLastError();
    sCMOS_SetCameraCalibration(&transform, bad.offset.data(), bad.gain.data(),
                               bad.variance.data());
    EXPECT_NE(std::string(GetLastErrorMessage()).find(c.message), std::string::npos)
        << GetLastErrorMessage();
    for (float v : Corrected(transform, frame).pixels) ASSERT_EQ(v, 102.f);
  }
  ClearLastError();
}

TEST(sCMOSCalibration, EmptyFrameSizeAllocatesNothing) {
  device::testing::FailNextAllocations(1);
  sCMOS_CalibrationTransform transform(ImageQueueConfig(0, 512, 20, 1, 3));
  device::testing::FailNextAllocations(0);
  EXPECT_EQ(transform.Width(), 0);
  const float none = 0;
  EXPECT_NO_THROW(transform.SetCalibration(&none, &none, &none));
}

// Frames corrected on a stream while another thread replaces the calibration: each frame sees one
// complete set of maps, never offset and gain of different calls.
TEST(sCMOSCalibration, ReplacementWhileFramesAreCorrected) {
  PINPOINT_REQUIRE_DEVICE();
  const int width = 32, height = 16, n = width * height;
  sCMOS_CalibrationTransform transform(ImageQueueConfig(width, height, 20, 1, 3));
  const Calibration a = Uniform(n, 0.f, 1.f, 0.f), b = Uniform(n, 10.f, 2.f, 4.f);
  Set(transform, a);
  std::atomic<bool> done{false};
  std::thread setter([&] {
    for (int i = 0; !done.load(); ++i) Set(transform, i % 2 ? a : b);
  });
  device::Stream stream = nullptr;
  device::StreamCreate(&stream);
  HostImage<float> frame(width, height);
  frame.pixels.assign(size_t(n), 30.f);
  for (int f = 0; f < 40; ++f) {
    DeviceImage<float> image = Upload(frame);
    transform.ProcessImage(image, stream);
    device::StreamSynchronize(stream);
    const HostImage<float> out = Download(image);
    ASSERT_TRUE(out.pixels[0] == 30.f || out.pixels[0] == 11.f) << out.pixels[0];
    for (float v : out.pixels) ASSERT_EQ(v, out.pixels[0]) << "frame " << f;
  }
  done.store(true);
  setter.join();
  device::StreamDestroy(stream);
}

}  // namespace
}  // namespace pinpoint
