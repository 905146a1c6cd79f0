// The PSF width measured from a movie's spots (Localize_MeasureSigma): accuracy on simulated
// movies, the choice of the brightest spots, and the refusals.

#include "simulation/SimTestSupport.h"

#include "estimation/PixelBlocks.h"
#include "localization/SigmaEstimate.h"
#include "psf/Gauss2DModel.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace pinpoint {
namespace {

using testing::SimHandle;

// A simulated movie converted to photons, as a caller would before measuring.
std::vector<float> SimulatedPhotons(const MovieSimConfig& config, int numFrames) {
  SimHandle sim(MovieSim_Create(&config, nullptr));
  EXPECT_NE(sim, nullptr) << GetLastErrorMessage();
  const size_t pixels = size_t(config.width) * size_t(config.height);
  std::vector<uint16_t> counts(pixels);
  std::vector<GroundTruthSpot> truth(size_t(config.numEmitters));
  std::vector<float> photons;
  for (int f = 0; f < numFrames; ++f) {
    EXPECT_GE(MovieSim_NextFrame(sim.get(), counts.data(), truth.data(), config.numEmitters), 0);
    for (uint16_t c : counts)
      photons.push_back((float(c) - config.camera.offset) / config.camera.gain);
  }
  return photons;
}

// The detector the command-line tool starts from when the width is unknown: filters for a common
// width and a ROI wide enough for wide spots, the threshold from the first frame's noise.
SpotDetectorConfig UnknownWidthDetector(const std::vector<float>& photons, int width, int height) {
  SpotDetectorConfig detector{};
  Localize_DefaultDetectorConfig(1.5f, 11, &detector);
  detector.minIntensity = Localize_SuggestThreshold(photons.data(), width, height, 1.0f, &detector);
  EXPECT_GT(detector.minIntensity, 0.0f) << GetLastErrorMessage();
  return detector;
}

// Blinking emitters at 3000 photons on 10 photons per pixel, an offset-and-gain camera with a
// little read noise. The median over the fits of about 200 spots has a standard error of a few
// tenths of a percent (each spot's width is fitted to about 3 %); 3 % leaves room for what the
// median cannot remove entirely: neighbours inside a ROI and the read noise the Poisson fit does
// not model.
TEST(MeasureSigma, RecoversTheWidthOfSimulatedMovies) {
  for (float sigma : {1.0f, 1.3f, 2.0f}) {
    SCOPED_TRACE(::testing::Message() << "sigma " << sigma);
    const MovieSimConfig config = testing::BlinkingWidthMovie(sigma, 77);
    constexpr int kFrames = 20;
    const std::vector<float> photons = SimulatedPhotons(config, kFrames);
    const SpotDetectorConfig detector = UnknownWidthDetector(photons, 96, 96);

    ClearLastError();
    float measured = -1;
    const int fits =
        Localize_MeasureSigma(photons.data(), kFrames, 96, 96, &detector, 200, &measured);
    EXPECT_STREQ(GetLastErrorMessage(), "");
    EXPECT_GT(fits, 100) << "most of the brightest spots converge";
    EXPECT_LE(fits, 200) << "no more fits than spots kept";
    EXPECT_NEAR(measured, sigma, 0.03f * sigma);
  }
}

// Dense movies: at up to 1 emitter switched on per um^2 (100 nm pixels: one per 100 pixels, about
// 90 in each 96 x 96 frame) most spots have a neighbour within their ROI, which widens a free-width
// fit. Only isolated spots count, and enough of them remain in 20 frames to hold the width to 3 %.
TEST(MeasureSigma, DenseMoviesMeasureTheWidthOfIsolatedSpots) {
  constexpr float kSigma = 1.3f;
  for (float density : {0.3f, 1.0f}) {
    SCOPED_TRACE(::testing::Message() << density << " emitters per um^2");
    MovieSimConfig config = testing::BlinkingWidthMovie(kSigma, 91);
    const float area = float(config.width - 2 * config.border) * float(config.height - 2 * config.border);
    config.numEmitters = int(std::lround(density * area / 100.0f / config.dutyCycle));
    constexpr int kFrames = 20;
    const std::vector<float> photons = SimulatedPhotons(config, kFrames);
    const SpotDetectorConfig detector = UnknownWidthDetector(photons, 96, 96);
    float measured = -1;
    const int fits = Localize_MeasureSigma(photons.data(), kFrames, 96, 96, &detector, 200, &measured);
    EXPECT_GE(fits, localization::kMinIsolatedSpots) << GetLastErrorMessage();
    EXPECT_NEAR(measured, kSigma, 0.03f * kSigma);
  }
}

// Two noise-free spots of different widths in each of kMinIsolatedSpots frames: with room for
// that many spots, the width is that of the spots with the higher detector score, whichever of the
// two they are; with room for all, the median of the two widths is their mean. A third spot
// within a ROI width of the wide one leaves only the narrow spots isolated.
TEST(MeasureSigma, KeepsTheBrightestIsolatedSpots) {
  constexpr int kSize = 40, kFrames = localization::kMinIsolatedSpots;
  struct Spot {
    float x, y, intensity, sigma;
  };
  auto movie = [&](const std::vector<Spot>& spots) {
    std::vector<float> image(size_t(kSize) * kSize, 5.0f);
    for (const Spot& s : spots) {
      std::vector<float> mu(image.size());
      ComputeExpectedValue(Gauss2D_Model_XYIBg<float>{s.sigma, kSize},
                           Vector<float, 4>{{s.x, s.y, s.intensity, 0.0f}}, mu.data());
      for (size_t p = 0; p < image.size(); ++p) image[p] += mu[p];
    }
    std::vector<float> frames;
    for (int f = 0; f < kFrames; ++f) frames.insert(frames.end(), image.begin(), image.end());
    return frames;
  };
  SpotDetectorConfig detector{};
  Localize_DefaultDetectorConfig(1.5f, 11, &detector);
  detector.minIntensity = 1.0f;
  const Spot narrow{11.3f, 12.6f, 3000.0f, 1.2f}, wide{27.8f, 26.4f, 3000.0f, 1.9f};
  const float mean = 0.5f * (narrow.sigma + wide.sigma);
  struct Case {
    const char* name;
    std::vector<Spot> spots;
    float brightest, all;
    int allFits;
  } cases[] = {
      {"narrow brighter", {{narrow.x, narrow.y, 8000.0f, narrow.sigma}, wide}, narrow.sigma, mean,
       2 * kFrames},
      {"wide brighter", {narrow, {wide.x, wide.y, 20000.0f, wide.sigma}}, wide.sigma, mean,
       2 * kFrames},
      {"wide crowded", {narrow, {wide.x, wide.y, 20000.0f, wide.sigma}, {33.5f, 31.2f, 3000.0f, 1.5f}},
       narrow.sigma, narrow.sigma, kFrames},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> frames = movie(c.spots);
    float measured = -1;
    EXPECT_EQ(Localize_MeasureSigma(frames.data(), kFrames, kSize, kSize, &detector, kFrames,
                                    &measured),
              kFrames)
        << GetLastErrorMessage();
    EXPECT_NEAR(measured, c.brightest, 1e-3f);
    EXPECT_EQ(Localize_MeasureSigma(frames.data(), kFrames, kSize, kSize, &detector, 5 * kFrames,
                                    &measured),
              c.allFits);
    EXPECT_NEAR(measured, c.all, 1e-3f);
  }
}

// Each refusal names its cause and leaves the output alone.
TEST(MeasureSigma, RefusesBadArgumentsAndEmptyMovies) {
  constexpr int kSize = 32;
  const std::vector<float> flat(size_t(kSize) * kSize, 10.0f);
  std::vector<float> oneSpot(flat.size());
  ComputeExpectedValue(Gauss2D_Model_XYIBg<float>{1.3f, kSize},
                       Vector<float, 4>{{15.2f, 16.7f, 2000.0f, 10.0f}}, oneSpot.data());
  SpotDetectorConfig detector{};
  Localize_DefaultDetectorConfig(1.3f, 9, &detector);
  detector.minIntensity = 1.0f;
  SpotDetectorConfig small = detector;
  small.roisize = 5;
  SpotDetectorConfig noFilter = detector;
  noFilter.maxFilterSize = 0;
  float sigma = -1;
  struct Case {
    const char* name;
    const float* frames;
    int numFrames, width;
    const SpotDetectorConfig* detector;
    int maxSpots;
    float* out;
    const char* message;
  } cases[] = {
      {"null frames", nullptr, 1, kSize, &detector, 10, &sigma, "frames is null"},
      {"no frames", flat.data(), 0, kSize, &detector, 10, &sigma,
       "numFrames must be at least 1, not 0"},
      {"no width", flat.data(), 1, 0, &detector, 10, &sigma,
       "frame size must be at least 1 x 1, got 0 x 32"},
      {"null detector", flat.data(), 1, kSize, nullptr, 10, &sigma, "detector is null"},
      {"null output", flat.data(), 1, kSize, &detector, 10, nullptr, "sigmaOut is null"},
      {"no spots allowed", flat.data(), 1, kSize, &detector, 0, &sigma,
       "maxSpots must be at least 1, not 0"},
      {"ROI too small", flat.data(), 1, kSize, &small, 10, &sigma,
       "roisize must be at least 7 to measure sigma, not 5"},
      {"invalid detector", flat.data(), 1, kSize, &noFilter, 10, &sigma, nullptr},
      {"flat frame", flat.data(), 1, kSize, &detector, 10, &sigma,
       "no isolated spots detected in 1 frame(s) above minIntensity 1"},
      {"one spot", oneSpot.data(), 1, kSize, &detector, 10, &sigma,
       "too few isolated spots to measure sigma: the fits of 1 of the 1 brightest isolated spots "
       "count (converged, nothing else in the ROI), at least 20 are needed; give sigma"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLastError();
    EXPECT_EQ(Localize_MeasureSigma(c.frames, c.numFrames, c.width, kSize, c.detector, c.maxSpots,
                                    c.out),
              -1);
    const std::string message = GetLastErrorMessage();
    if (c.message)
      EXPECT_EQ(message, c.message);
    else
      EXPECT_FALSE(message.empty());
    EXPECT_EQ(sigma, -1.0f);
  }
}

}  // namespace
}  // namespace pinpoint
