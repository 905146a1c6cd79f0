// Pupil-function simulations: bead stacks (placement, z of every frame, photons, determinism) and
// blinking 3D movies whose mean frame is the pupil PSF's image of the emitter.
#include "DeviceTest.h"
#include "calibration/CalibrationTestSupport.h"

#include <gmock/gmock.h>

#include <cmath>
#include <string>

namespace pinpoint::testing {
namespace {

TEST(BeadStackSimulation, PlacesBeadsAndStepsZ) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  const BeadStack s = SimulateBeads(10, 5000, 4, 16, 0.2f);
  const BeadStack again = SimulateBeads(10, 5000, 4, 16, 0.2f);
  EXPECT_EQ(s.counts, again.counts);
  const int n = 10, w = s.config.width, h = s.config.height;
  for (int b = 0; b < n; ++b) {
    const GroundTruthSpot& t0 = s.truth[size_t(b)];
    EXPECT_GE(t0.x, 12);
    EXPECT_LE(t0.x, w - 1 - 12);
    const float offset = t0.z - s.config.zStart;
    EXPECT_LE(std::fabs(offset), 0.1f + 1e-6f);
    for (int c = 0; c < b; ++c) EXPECT_GE(std::hypot(t0.x - s.truth[size_t(c)].x, t0.y - s.truth[size_t(c)].y), 16);
    for (int k = 0; k < s.config.numFrames; ++k) {
      const GroundTruthSpot& t = s.truth[size_t(k) * n + b];
      EXPECT_EQ(t.frame, k);
      EXPECT_EQ(t.x, t0.x);
      EXPECT_NEAR(t.z, s.config.zStart + k * s.config.zStep + offset, 1e-5);
      EXPECT_EQ(t.photons, 5000);
    }
  }
  // The bead's light above the background in its 17 x 17 surroundings at the frame nearest its
  // focus: nearly all of its photons (the pupil PSF holds the fraction in the patch), within 4
  // standard deviations of the shot noise of signal and background.
  for (int b = 0; b < n; ++b) {
    const float offset = s.truth[size_t(b)].z - s.config.zStart;
    const int k = int(std::lround((-s.config.zStart - offset) / s.config.zStep));
    const GroundTruthSpot& t = s.truth[size_t(k) * n + b];
    double sum = 0;
    for (int y = int(t.y) - 8; y <= int(t.y) + 8; ++y)
      for (int x = int(t.x) - 8; x <= int(t.x) + 8; ++x) sum += double(s.counts[(size_t(k) * h + y) * w + x]) - 110;
    EXPECT_GT(sum, 0.9 * 5000 - 4 * std::sqrt(5000 + 289 * 10.0));
    EXPECT_LT(sum, 5000 + 4 * std::sqrt(5000 + 289 * 10.0));
  }
}

// One emitter always on: the mean of many frames is offset + background + photons times the
// pupil PSF's image at the emitter's position and z, within its shot noise.
TEST(PupilMovieSimulation, MeanFrameIsThePupilImage) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  MovieSimConfig config{};
  config.width = 24, config.height = 24, config.numEmitters = 1, config.seed = 5;
  config.photons = 3000, config.background = 5, config.meanOnFrames = 1, config.dutyCycle = 1;
  config.zMin = config.zMax = 0;
  config.camera = {100, 1, 0, 1};
  PupilPSFParams pupil = AstigmaticPupil();
  pupil.roisize = 15;
  const float emitter[3] = {11.3f, 12.6f, 0.3f};
  PupilMovieSimulator* sim = PupilMovieSim_Create(&config, &pupil, emitter);
  ASSERT_NE(sim, nullptr) << GetLastErrorMessage();
  const int frames = 400;
  std::vector<double> mean(24 * 24, 0.0);
  std::vector<uint16_t> frame(24 * 24);
  GroundTruthSpot truth;
  for (int f = 0; f < frames; ++f) {
    ASSERT_EQ(PupilMovieSim_NextFrame(sim, frame.data(), &truth, 1), 1);
    EXPECT_EQ(truth.frame, f);
    EXPECT_EQ(truth.z, 0.3f);
    for (size_t i = 0; i < frame.size(); ++i) mean[i] += frame[i] / double(frames);
  }
  float xyz[3];
  ASSERT_EQ(PupilMovieSim_GetEmitters(sim, xyz), 1);
  EXPECT_EQ(xyz[0], 11.3f);
  PupilMovieSim_Destroy(sim);
  // The patch: 15 pixels from column and row 11 - 7 = 4 (x) and 13 - 7 = 6 (y).
  pupil.gridSize = 512;
  PupilPSF* psf = PupilPSF_Create(&pupil);
  ASSERT_NE(psf, nullptr);
  const float local[3] = {11.3f - 4, 12.6f - 6, 300};
  std::vector<float> image(15 * 15);
  ASSERT_EQ(PupilPSF_Compute(psf, 1, local, image.data(), 0), 1);
  PupilPSF_Destroy(psf);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 24; ++x) {
      const bool inside = x >= 4 && x < 19 && y >= 6 && y < 21;
      const double expected = 105 + (inside ? 3000.0 * image[size_t(y - 6) * 15 + x - 4] : 0.0);
      EXPECT_NEAR(mean[size_t(y) * 24 + x], expected, 4 * std::sqrt((expected - 100) / frames) + 0.02)
          << x << ", " << y;
    }
}

TEST(PupilMovieSimulation, RefusesWhatItCannotDraw) {
  MovieSimConfig config{};
  config.width = 24, config.height = 24, config.numEmitters = 3, config.photons = 1000;
  config.meanOnFrames = 2, config.dutyCycle = 0.3f, config.camera = {100, 1, 0, 1};
  PupilPSFParams pupil = AstigmaticPupil();
  struct Case {
    const char* name;
    MovieSimConfig config;
    PupilPSFParams pupil;
    const char* message;
  } cases[] = {
      {"patterns", config, pupil, "structured illumination is not offered"},
      {"z range", config, pupil, "zMin <= zMax"},
      {"NA above n", config, pupil, "refractiveIndex"},
  };
  cases[0].config.numPatterns = 2;
  cases[1].config.zMin = 0.2f, cases[1].config.zMax = -0.2f;
  cases[2].pupil.numericalAperture = 1.5f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PupilMovieSim_Create(&c.config, &c.pupil, nullptr), nullptr);
    EXPECT_THAT(std::string(GetLastErrorMessage()), ::testing::HasSubstr(c.message));
  }
  BeadStackConfig beads{};
  beads.width = beads.height = 32, beads.numBeads = 40, beads.numFrames = 3, beads.photons = 100;
  beads.zStep = 0.05f, beads.border = 4, beads.minSeparation = 10, beads.camera = {100, 1, 0, 1};
  std::vector<uint16_t> frames(3 * 32 * 32, 7);
  std::vector<GroundTruthSpot> truth(120);
  EXPECT_EQ(BeadStack_Simulate(&beads, &pupil, frames.data(), truth.data()), 0);
  EXPECT_THAT(std::string(GetLastErrorMessage()), ::testing::HasSubstr("minSeparation 10 leaves no room for 40"));
  EXPECT_EQ(frames[0], 7);  // nothing written
}

}  // namespace
}  // namespace pinpoint::testing
