// The settings of a localization run through the exports: camera frames in photons
// (Localize_FramesToPhotons) and the settings resolved from the first photon frames
// (Localize_ResolveSettings): what the caller gave stands, a missing width is measured, a missing
// threshold suggested; bad arguments leave a last error and write nothing.

#include "simulation/SimTestSupport.h"

#include "localization/LocalizationDefaults.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace pinpoint {
namespace {

constexpr float kSentinel = -12345.0f;

bool SameBytes(const LocalizationSettings& a, const LocalizationSettings& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

LocalizationSettings SentinelSettings() {
  LocalizationSettings s;
  std::memset(&s, 0x5a, sizeof s);
  return s;
}

template <typename Pixel>
void ExpectPhotons(int pixelType, bool perPixel) {
  SCOPED_TRACE(::testing::Message() << "pixel type " << pixelType << (perPixel ? ", maps" : ", scalar"));
  const int w = 3, h = 2, frames = 2;
  const std::vector<Pixel> pixels = {10, 20, 30, 40, 50, 60, 255, 0, 7, 8, 9, 100};
  // Every pixel its own offset and gain, so a map read at the wrong pixel (or a scalar read as a
  // map) shows.
  const std::vector<float> offset = {1, 2, 3, 4, 5, 6}, gain = {0.5f, 1, 2, 4, 8, 2.5f};
  std::vector<float> photons(pixels.size(), kSentinel);
  ClearLastError();
  Localize_FramesToPhotons(pixels.data(), pixelType, frames, w, h, offset.data(), gain.data(), perPixel,
                           photons.data());
  ASSERT_STREQ(GetLastErrorMessage(), "");
  for (size_t k = 0; k < pixels.size(); ++k) {
    const size_t m = perPixel ? k % (w * h) : 0;
    EXPECT_FLOAT_EQ(photons[k], (float(pixels[k]) - offset[m]) / gain[m]) << k;
  }
}

TEST(LocalizationSettings, FramesToPhotonsForEveryPixelTypeWithScalarsAndMaps) {
  for (bool perPixel : {false, true}) {
    ExpectPhotons<uint8_t>(FramePixel_U8, perPixel);
    ExpectPhotons<uint16_t>(FramePixel_U16, perPixel);
    ExpectPhotons<float>(FramePixel_F32, perPixel);
  }
}

TEST(LocalizationSettings, FramesToPhotonsRefusesBadArgumentsAndWritesNothing) {
  const std::vector<uint16_t> pixels(4, 100);
  const std::vector<float> offset(4, 10), gain(4, 2);
  std::vector<float> zeroGain = gain, nanOffset = offset;
  zeroGain[3] = 0;  // the last pixel only: the whole map is checked before anything is written
  nanOffset[2] = NAN;
  std::vector<float> photons(4, kSentinel);
  const struct {
    const char* name;
    const void* pixels;
    int type, frames, width;
    const float *offset, *gain;
    int perPixel;
    float* photons;
    const char* message;
  } cases[] = {
      {"null pixels", nullptr, FramePixel_U16, 1, 2, offset.data(), gain.data(), 0, photons.data(), "null"},
      {"null output", pixels.data(), FramePixel_U16, 1, 2, offset.data(), gain.data(), 0, nullptr, "null"},
      {"null gain", pixels.data(), FramePixel_U16, 1, 2, offset.data(), nullptr, 0, photons.data(), "null"},
      {"pixel type", pixels.data(), 7, 1, 2, offset.data(), gain.data(), 0, photons.data(), "pixelType"},
      {"frames", pixels.data(), FramePixel_U16, -1, 2, offset.data(), gain.data(), 0, photons.data(), "numFrames"},
      {"width", pixels.data(), FramePixel_U16, 1, 0, offset.data(), gain.data(), 0, photons.data(), "1 x 1"},
      {"zero gain in the map", pixels.data(), FramePixel_U16, 1, 2, offset.data(), zeroGain.data(), 1,
       photons.data(), "gain must be positive"},
      {"NaN offset in the map", pixels.data(), FramePixel_U16, 1, 2, nanOffset.data(), gain.data(), 1,
       photons.data(), "offset must be finite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLastError();
    Localize_FramesToPhotons(c.pixels, c.type, c.frames, c.width, 2, c.offset, c.gain, c.perPixel, c.photons);
    EXPECT_NE(std::string(GetLastErrorMessage()).find(c.message), std::string::npos) << GetLastErrorMessage();
    for (float v : photons) EXPECT_EQ(v, kSentinel);
  }
}

// Poisson photons on a flat background, with a few bright spots, width x height.
std::vector<float> PoissonPhotons(int width, int height, float background, unsigned seed) {
  std::mt19937 rng(seed);
  std::poisson_distribution<int> poisson(background);
  std::vector<float> frame(size_t(width) * size_t(height));
  for (float& v : frame) v = float(poisson(rng));
  return frame;
}

TEST(LocalizationSettings, WhatTheCallerGivesStandsAndTheThresholdIsSuggestedOtherwise) {
  const int w = 64, h = 48;
  const std::vector<float> photons = PoissonPhotons(w, h, 10, 3);
  SpotDetectorConfig given{};
  given.uniformFilter1Size = 5, given.uniformFilter2Size = 11, given.maxFilterSize = 7, given.roisize = 9;
  given.minIntensity = 99, given.maxIntensity = 1e6f;
  const struct {
    const char* name;
    float sigma;
    int roisize;
    float threshold;
    const SpotDetectorConfig* detector;
  } cases[] = {
      {"defaults from sigma", 1.3f, 0, -1, nullptr},
      {"roisize given", 1.3f, 11, -1, nullptr},
      {"threshold 0: no threshold", 2.0f, 0, 0, nullptr},
      {"threshold given", 1.3f, 0, 12.5f, nullptr},
      {"detector given", 1.3f, 0, -1, &given},
      {"detector and its roisize given", 1.3f, 9, 3, &given},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpotDetectorConfig expected = given;
    if (!c.detector) Localize_DefaultDetectorConfig(c.sigma, c.roisize, &expected);
    expected.minIntensity =
        c.threshold >= 0 ? c.threshold : Localize_SuggestThreshold(photons.data(), w, h, 1, &expected);
    ClearLastError();
    LocalizationSettings s = SentinelSettings();
    EXPECT_EQ(Localize_ResolveSettings(photons.data(), 1, w, h, c.sigma, c.roisize, c.threshold, c.detector, &s), 1);
    ASSERT_STREQ(GetLastErrorMessage(), "");
    EXPECT_EQ(s.sigma, c.sigma);
    EXPECT_EQ(s.sigmaSource, SigmaSource_Given);
    EXPECT_EQ(s.sigmaFits, 0);
    EXPECT_EQ(s.sigmaFrames, 0);
    EXPECT_EQ(s.detector.uniformFilter1Size, expected.uniformFilter1Size);
    EXPECT_EQ(s.detector.uniformFilter2Size, expected.uniformFilter2Size);
    EXPECT_EQ(s.detector.maxFilterSize, expected.maxFilterSize);
    EXPECT_EQ(s.detector.roisize, expected.roisize);
    EXPECT_EQ(s.detector.minIntensity, expected.minIntensity);
    EXPECT_EQ(s.detector.maxIntensity, expected.maxIntensity);
  }
}

// Movies whose first frames are dark (shutter closed: every pixel at the camera offset, 0 photons)
// or read noise only, then frames of background 10: the threshold is the median of the
// suggestions on the frames among the first ten that show the movie's noise, and the count of
// those frames comes with it. One dark frame used to set a threshold of 0.06 photons.
TEST(LocalizationSettings, TheThresholdComesFromTheFirstFramesThatShowNoise) {
  const int w = 48, h = 40;
  SpotDetectorConfig detector{};
  Localize_DefaultDetectorConfig(1.3f, 0, &detector);
  const struct {
    const char* name;
    int darkFrames, readNoiseFrames, frames, framesUsed;
  } cases[] = {
      {"no dark frame", 0, 0, 12, 10},
      {"one dark frame", 1, 0, 12, 9},
      {"three dark and two read-noise frames", 3, 2, 12, 5},
      {"a short movie", 1, 0, 3, 2},
      {"dark only", 4, 0, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> movie;
    std::vector<float> noisy;
    std::mt19937 rng(7);
    std::normal_distribution<float> readNoise(0.0f, 0.3f);
    for (int f = 0; f < c.frames; ++f) {
      std::vector<float> frame(size_t(w) * h, 0.0f);
      if (f >= c.darkFrames && f < c.darkFrames + c.readNoiseFrames)
        for (float& v : frame) v = readNoise(rng);
      else if (f >= c.darkFrames + c.readNoiseFrames)
        frame = PoissonPhotons(w, h, 10, unsigned(f));
      if (f >= c.darkFrames + c.readNoiseFrames && noisy.empty()) noisy = frame;
      movie.insert(movie.end(), frame.begin(), frame.end());
    }
    int framesUsed = -1;
    const LocalizationSettings s = localization::ResolveSettings(
        movie.data(), c.frames, w, h, 1.3f, 0, -1.0f, nullptr, &framesUsed);
    EXPECT_EQ(framesUsed, c.framesUsed);
    LocalizationSettings viaC{};
    ASSERT_EQ(Localize_ResolveSettings(movie.data(), c.frames, w, h, 1.3f, 0, -1.0f, nullptr, &viaC), 1);
    EXPECT_EQ(viaC.detector.minIntensity, s.detector.minIntensity);
    if (c.framesUsed == 0) {
      EXPECT_EQ(s.detector.minIntensity,
                localization::SuggestThreshold(movie.data(), w, h, 1.0f, s.detector));
      continue;
    }
    // Each frame's noise is measured to about 2 %; the median of several no worse.
    const float oneFrame = localization::SuggestThreshold(noisy.data(), w, h, 1.0f, s.detector);
    EXPECT_NEAR(s.detector.minIntensity, oneFrame, 0.05f * oneFrame);
    EXPECT_GT(s.detector.minIntensity, 1.0f);
  }
  // A given threshold stands and counts no frames.
  int framesUsed = -1;
  const std::vector<float> photons = PoissonPhotons(w, h, 10, 1);
  EXPECT_EQ(localization::ResolveSettings(photons.data(), 1, w, h, 1.3f, 0, 2.5f, nullptr, &framesUsed)
                .detector.minIntensity,
            2.5f);
  EXPECT_EQ(framesUsed, 0);
}

TEST(LocalizationSettings, PerPixelCameraMapsGiveTheThresholdOfThePhotons) {
  // An sCMOS frame: every pixel its own offset and gain (1 to 4 counts per photon). Through its
  // maps it gives the photons' own threshold; one typical gain for all pixels does not.
  const int w = 64, h = 48;
  const std::vector<float> truePhotons = PoissonPhotons(w, h, 20, 9);
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> gainOf(1, 4), offsetOf(90, 110);
  std::vector<float> offset(truePhotons.size()), gain(truePhotons.size()), counts(truePhotons.size());
  for (size_t i = 0; i < counts.size(); ++i) {
    offset[i] = offsetOf(rng), gain[i] = gainOf(rng);
    counts[i] = offset[i] + gain[i] * truePhotons[i];
  }
  auto threshold = [&](const float* o, const float* g, int perPixel) {
    std::vector<float> photons(counts.size());
    Localize_FramesToPhotons(counts.data(), FramePixel_F32, 1, w, h, o, g, perPixel, photons.data());
    LocalizationSettings s{};
    EXPECT_EQ(Localize_ResolveSettings(photons.data(), 1, w, h, 1.3f, 0, -1, nullptr, &s), 1) << GetLastErrorMessage();
    return s.detector.minIntensity;
  };
  LocalizationSettings reference{};
  ASSERT_EQ(Localize_ResolveSettings(truePhotons.data(), 1, w, h, 1.3f, 0, -1, nullptr, &reference), 1);
  const float t = reference.detector.minIntensity;
  EXPECT_NEAR(threshold(offset.data(), gain.data(), 1), t, 1e-4f * t);
  const float typicalOffset = 100, typicalGain = 2.5f;
  // A single gain of 2.5 mixes pixels amplified 1 to 4 times: their spread inflates the noise.
  EXPECT_GT(std::fabs(threshold(&typicalOffset, &typicalGain, 0) - t), 0.1f * t);
}

// A simulated movie (an offset-and-gain camera, 16-bit counts) converted by the export.
std::vector<float> SimulatedPhotons(const MovieSimConfig& config, int numFrames) {
  testing::SimHandle sim = testing::CreateSim(config);
  EXPECT_NE(sim, nullptr) << GetLastErrorMessage();
  const size_t pixels = size_t(config.width) * size_t(config.height);
  std::vector<uint16_t> counts(pixels * size_t(numFrames));
  std::vector<GroundTruthSpot> truth(size_t(config.numEmitters));
  for (int f = 0; f < numFrames; ++f)
    EXPECT_GE(MovieSim_NextFrame(sim.get(), counts.data() + pixels * size_t(f), truth.data(), config.numEmitters), 0);
  std::vector<float> photons(counts.size());
  Localize_FramesToPhotons(counts.data(), FramePixel_U16, numFrames, config.width, config.height,
                           &config.camera.offset, &config.camera.gain, 0, photons.data());
  EXPECT_STREQ(GetLastErrorMessage(), "");
  return photons;
}

// The movie of the width measurement's own test: blinking emitters at 3000 photons on 10 per pixel.
// About 200 spots, each fitted to about 3 %, put the median within a few tenths of a percent; 3 %
// leaves room for neighbours inside a ROI and the read noise the Poisson fit does not model.
TEST(LocalizationSettings, AMissingWidthIsMeasuredFromTheFirstFramesOnly) {
  for (float sigma : {1.1f, 1.8f}) {
    SCOPED_TRACE(::testing::Message() << "sigma " << sigma);
    const MovieSimConfig config = testing::BlinkingWidthMovie(sigma, 31);
    std::vector<float> photons = SimulatedPhotons(config, LOCALIZE_SIGMA_FRAMES);
    // Frames past the first LOCALIZE_SIGMA_FRAMES are not looked at: their brighter and wider
    // spots would be the brightest of all and move the median.
    MovieSimConfig later = config;
    later.sigma = 1.5f * sigma, later.photons = 20000, later.dutyCycle = 1, later.seed = 32;
    const std::vector<float> laterPhotons = SimulatedPhotons(later, 10);
    photons.insert(photons.end(), laterPhotons.begin(), laterPhotons.end());
    constexpr int kFrames = LOCALIZE_SIGMA_FRAMES + 10;

    ClearLastError();
    LocalizationSettings s{};
    ASSERT_EQ(Localize_ResolveSettings(photons.data(), kFrames, 96, 96, 0, 0, -1, nullptr, &s), 1)
        << GetLastErrorMessage();
    EXPECT_EQ(s.sigmaSource, SigmaSource_Measured);
    EXPECT_EQ(s.sigmaFrames, LOCALIZE_SIGMA_FRAMES);
    EXPECT_GT(s.sigmaFits, 100);
    EXPECT_LE(s.sigmaFits, 200);
    EXPECT_NEAR(s.sigma, sigma, 0.03f * sigma);
    // The run's detector is the default for the measured width, its threshold from the first
    // frames' noise: the frames are alike, so near the first frame's own suggestion.
    SpotDetectorConfig expected{};
    Localize_DefaultDetectorConfig(s.sigma, 0, &expected);
    EXPECT_EQ(s.detector.uniformFilter1Size, expected.uniformFilter1Size);
    EXPECT_EQ(s.detector.maxFilterSize, expected.maxFilterSize);
    EXPECT_EQ(s.detector.roisize, expected.roisize);
    const float firstFrame = Localize_SuggestThreshold(photons.data(), 96, 96, 1, &expected);
    EXPECT_NEAR(s.detector.minIntensity, firstFrame, 0.05f * firstFrame);
  }
}

TEST(LocalizationSettings, ResolveRefusesBadArgumentsAndWritesNothing) {
  const int w = 32, h = 32;
  const std::vector<float> photons = PoissonPhotons(w, h, 10, 1);
  const std::vector<float> flat(size_t(w) * h, 10.0f);  // no spot to measure a width from
  SpotDetectorConfig detector{};
  Localize_DefaultDetectorConfig(1.3f, 9, &detector);
  const struct {
    const char* name;
    const float* photons;
    int frames, width;
    float sigma;
    int roisize;
    float threshold;
    const SpotDetectorConfig* detector;
    const char* message;
  } cases[] = {
      {"null photons", nullptr, 1, w, 1.3f, 0, -1, nullptr, "photons is null"},
      {"no frames", photons.data(), 0, w, 1.3f, 0, -1, nullptr, "numFrames"},
      {"one column", photons.data(), 1, 1, 1.3f, 0, -1, nullptr, "2 x 1"},
      {"negative sigma", photons.data(), 1, w, -1, 0, -1, nullptr, "sigma must be positive"},
      {"NaN sigma", photons.data(), 1, w, NAN, 0, -1, nullptr, "sigma must be positive"},
      {"huge sigma", photons.data(), 1, w, 30, 0, -1, nullptr, "sigma of more than 20"},
      {"NaN threshold", photons.data(), 1, w, 1.3f, 0, NAN, nullptr, "threshold"},
      {"roisize against the detector", photons.data(), 1, w, 1.3f, 7, -1, &detector, "disagrees"},
      {"nothing to measure", flat.data(), 1, w, 0, 0, -1, nullptr, "no isolated spots detected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLastError();
    LocalizationSettings s = SentinelSettings();
    const LocalizationSettings before = s;
    EXPECT_EQ(Localize_ResolveSettings(c.photons, c.frames, c.width, h, c.sigma, c.roisize, c.threshold, c.detector, &s),
              0);
    EXPECT_NE(std::string(GetLastErrorMessage()).find(c.message), std::string::npos) << GetLastErrorMessage();
    EXPECT_TRUE(SameBytes(s, before));
  }
  ClearLastError();
  EXPECT_EQ(Localize_ResolveSettings(photons.data(), 1, w, h, 1.3f, 0, -1, nullptr, nullptr), 0);
  EXPECT_NE(std::string(GetLastErrorMessage()).find("settings is null"), std::string::npos);
}

}  // namespace
}  // namespace pinpoint
