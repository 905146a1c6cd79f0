// The movie simulator through its C interface: the expected image it draws, the camera's noise
// statistics, determinism, ground truth, and refusal of bad input without losing state.

#include "SimTestSupport.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace pinpoint::testing {
namespace {

// Mean of every pixel over `frames` frames.
std::vector<double> MeanImage(MovieSimulator* sim, const MovieSimConfig& c, int frames) {
  std::vector<double> mean(size_t(c.width) * c.height, 0.0);
  for (int f = 0; f < frames; ++f) {
    const SimFrame frame = NextFrame(sim, c);
    for (size_t i = 0; i < mean.size(); ++i) mean[i] += frame.pixels[i];
  }
  for (double& m : mean) m /= frames;
  return mean;
}

struct SpotCase {
  const char* name;
  bool astigmatic;
  float x, y, z;
};

class SimulatedSpot : public ::testing::TestWithParam<SpotCase> {};

// With an ideal camera the mean frame is the background plus the pixel-integrated PSF, evaluated
// here independently in double precision; pixel centres sit at integer coordinates. Each mean is
// over N Poisson frames, so it scatters by sqrt(mu / N).
TEST_P(SimulatedSpot, MeanFrameIsBackgroundPlusIntegratedPsf) {
  const SpotCase& p = GetParam();
  MovieSimConfig c = SmallConfig();
  c.numEmitters = 1;
  c.astigmatic = p.astigmatic;
  const float emitter[3] = {p.x, p.y, p.z};
  SimHandle sim = CreateSim(c, emitter);
  ASSERT_TRUE(sim) << GetLastErrorMessage();
  const int frames = 400;
  const std::vector<double> mean = MeanImage(sim.get(), c, frames);

  const double sx = p.astigmatic ? AstigmaticWidth(c.calibration.x, p.z) : c.sigma;
  const double sy = p.astigmatic ? AstigmaticWidth(c.calibration.y, p.z) : c.sigma;
  double worst = 0, sumMean = 0, sumExpected = 0;
  for (int r = 0; r < c.height; ++r)
    for (int col = 0; col < c.width; ++col) {
      const double mu =
          c.background + c.photons * PixelFraction(col, p.x, sx) * PixelFraction(r, p.y, sy);
      const double m = mean[size_t(r) * c.width + col];
      worst = std::max(worst, std::fabs(m - mu) / std::sqrt(mu / frames));
      sumMean += m;
      sumExpected += mu;
    }
  EXPECT_LT(worst, 5.0) << "largest deviation of a pixel mean, in standard errors";
  EXPECT_NEAR(sumMean, sumExpected, 5 * std::sqrt(sumExpected / frames));
}

INSTANTIATE_TEST_SUITE_P(
    Psf, SimulatedSpot,
    ::testing::Values(SpotCase{"centre_2d", false, 20.3f, 17.8f, 0},
                      SpotCase{"edge_2d", false, 0.6f, 38.7f, 0},
                      SpotCase{"below_focus_3d", true, 25.5f, 12.2f, -0.2f},
                      SpotCase{"above_focus_3d", true, 10.1f, 30.9f, 0.22f}),
    [](const auto& info) { return std::string(info.param.name); });

struct CameraCase {
  const char* name;
  MovieSimCamera camera;
  double quantisationVariance;  // rounding a continuous value adds 1/12
  double excessNoiseFactor;     // variance of e per photon: 1, or 2 with electron multiplication
};

class CameraNoise : public ::testing::TestWithParam<CameraCase> {};

// Without emitters every pixel is offset + gain * e + read noise with e of mean b and variance
// F * b. Tolerances: 5 standard errors of the mean, and of the variance (sd about
// var * sqrt(3 / N) for these near-normal distributions).
TEST_P(CameraNoise, CountsHaveTheCameraMeanAndVariance) {
  const CameraCase& p = GetParam();
  MovieSimConfig c = SmallConfig();
  c.numEmitters = 0;
  c.width = c.height = 64;
  c.background = 20;
  c.camera = p.camera;
  SimHandle sim = CreateSim(c);
  ASSERT_TRUE(sim) << GetLastErrorMessage();
  double sum = 0, sum2 = 0;
  const int frames = 20;
  for (int f = 0; f < frames; ++f)
    for (uint16_t v : NextFrame(sim.get(), c).pixels) {
      sum += v;
      sum2 += double(v) * v;
    }
  const double n = double(frames) * c.width * c.height;
  const double mean = sum / n, var = sum2 / n - mean * mean;
  const double g = p.camera.gain;
  const double wantMean = p.camera.offset + g * c.background;
  const double wantVar = g * g * p.excessNoiseFactor * c.background +
                         p.camera.readNoise * p.camera.readNoise + p.quantisationVariance;
  EXPECT_NEAR(mean, wantMean, 5 * std::sqrt(wantVar / n));
  EXPECT_NEAR(var, wantVar, 5 * wantVar * std::sqrt(3 / n));
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, CameraNoise,
    ::testing::Values(CameraCase{"photon_counting", {0, 1, 0, 1}, 0, 1},
                      CameraCase{"ccd", {100, 2.5f, 3, 1}, 1.0 / 12, 1},
                      CameraCase{"emccd", {200, 50, 10, 100}, 1.0 / 12, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Left and right halves of the frame get different sCMOS pixels; each half shows its own offset,
// gain and variance. Clearing the maps returns to the scalars.
TEST(MovieSim, CameraMapsApplyPerPixel) {
  MovieSimConfig c = SmallConfig();
  c.numEmitters = 0;
  c.width = c.height = 64;
  c.background = 20;
  c.camera = {50, 1, 0, 1};
  SimHandle sim = CreateSim(c);
  ASSERT_TRUE(sim);
  const size_t n = size_t(c.width) * c.height;
  std::vector<float> offset(n), gain(n), variance(n);
  for (size_t i = 0; i < n; ++i) {
    const bool right = int(i % c.width) >= c.width / 2;
    offset[i] = right ? 300.0f : 100.0f;
    gain[i] = right ? 4.0f : 2.0f;
    variance[i] = right ? 64.0f : 16.0f;
  }
  ClearLastError();
  MovieSim_SetCameraMaps(sim.get(), offset.data(), gain.data(), variance.data());
  ASSERT_STREQ(GetLastErrorMessage(), "");

  double sum[2] = {0, 0}, sum2[2] = {0, 0}, count[2] = {0, 0};
  for (int f = 0; f < 20; ++f) {
    const SimFrame frame = NextFrame(sim.get(), c);
    for (size_t i = 0; i < n; ++i) {
      const int half = int(i % c.width) >= c.width / 2;
      sum[half] += frame.pixels[i];
      sum2[half] += double(frame.pixels[i]) * frame.pixels[i];
      count[half] += 1;
    }
  }
  for (int half = 0; half < 2; ++half) {
    const double g = half ? 4 : 2, v = half ? 64 : 16, o = half ? 300 : 100;
    const double wantMean = o + g * c.background, wantVar = g * g * c.background + v + 1.0 / 12;
    const double mean = sum[half] / count[half], var = sum2[half] / count[half] - mean * mean;
    EXPECT_NEAR(mean, wantMean, 5 * std::sqrt(wantVar / count[half])) << "half " << half;
    EXPECT_NEAR(var, wantVar, 5 * wantVar * std::sqrt(3 / count[half])) << "half " << half;
  }

  MovieSim_SetCameraMaps(sim.get(), nullptr, nullptr, nullptr);
  const SimFrame scalar = NextFrame(sim.get(), c);
  double mean = 0;
  for (uint16_t v : scalar.pixels) mean += v;
  EXPECT_NEAR(mean / double(n), 50 + 20, 5 * std::sqrt(20.0 / double(n)));
}

// Negative values clip to 0 and large ones to 65535: nothing wraps around.
TEST(MovieSim, CountsClipAtTheRangeOfUint16) {
  MovieSimConfig c = SmallConfig();
  c.numEmitters = 0;
  c.background = 0;
  c.camera = {0, 1, 50, 1};
  SimHandle dark = CreateSim(c);
  const SimFrame low = NextFrame(dark.get(), c);
  const auto zeros = std::count(low.pixels.begin(), low.pixels.end(), uint16_t(0));
  EXPECT_NEAR(double(zeros) / double(low.pixels.size()), 0.5, 0.05);
  EXPECT_LT(*std::max_element(low.pixels.begin(), low.pixels.end()), 400);

  c.background = 1e5f;
  c.camera = {1000, 1, 0, 1};
  SimHandle bright = CreateSim(c);
  const SimFrame high = NextFrame(bright.get(), c);
  EXPECT_TRUE(std::all_of(high.pixels.begin(), high.pixels.end(),
                          [](uint16_t v) { return v == 65535; }));
}

// Same seed, same movie, whatever the number of threads rendering it; another seed, another movie.
TEST(MovieSim, DeterministicForASeed) {
  MovieSimConfig c = SmallConfig();
  c.numEmitters = 40;
  c.dutyCycle = 0.2f;
  c.camera = {100, 2, 3, 1};
  SimHandle a = CreateSim(c), b = CreateSim(c);
  MovieSimConfig other = c;
  other.seed += 1;
  SimHandle d = CreateSim(other);
  for (int f = 0; f < 6; ++f) {
    const SimFrame fa = NextFrame(a.get(), c);
    SimFrame fb;
    {
      tbb::global_control oneThread(tbb::global_control::max_allowed_parallelism, 1);
      fb = NextFrame(b.get(), c);
    }
    const SimFrame fd = NextFrame(d.get(), other);
    EXPECT_EQ(fa.pixels, fb.pixels) << "frame " << f;
    ASSERT_EQ(fa.truth.size(), fb.truth.size());
    for (size_t i = 0; i < fa.truth.size(); ++i) {
      EXPECT_EQ(fa.truth[i].x, fb.truth[i].x);
      EXPECT_EQ(fa.truth[i].y, fb.truth[i].y);
    }
    EXPECT_NE(fa.pixels, fd.pixels) << "frame " << f;
  }
}

// Frames are rendered ahead in batches, in parallel: a whole movie drawn on one thread (batches of
// at most two frames) equals the one drawn on all (batches of up to a few per core), pixels and
// truth, across batches of every size, and equals the movie whose every frame is drawn first in a
// batch of its own (the uniform background set again before each frame drops what was ahead), so a
// frame later in a batch gets its own blinking states and illumination pattern. A background or
// camera maps set mid-movie (here inside a batch) apply from the next frame on: frames rendered
// ahead under the old ones are not handed out.
TEST(MovieSim, MovieIsTheSameOnOneThreadAndOnAllAcrossBatches) {
  MovieSimConfig c = SmallConfig();
  c.numEmitters = 60;
  c.dutyCycle = 0.2f;
  c.camera = {100, 2, 3, 1};
  c.numPatterns = 3;
  for (int p = 0; p < 3; ++p) c.patterns[p] = {0.9f, 0.0f, 0.8f, 2.1f * p, 1.0f};
  const int frames = 70, switchAt = 37;
  const size_t pixels = size_t(c.width) * c.height;
  std::vector<float> background(pixels), offset(pixels), gain(pixels, 2.5f), variance(pixels, 4);
  for (size_t i = 0; i < pixels; ++i) background[i] = 5 + float(i % 7), offset[i] = 90 + float(i % 5);
  enum class Change { None, Background, Maps, EveryFrame };
  auto movie = [&](Change change, int at) {
    SimHandle sim = CreateSim(c);
    std::vector<SimFrame> out;
    for (int f = 0; f < frames; ++f) {
      if (change == Change::EveryFrame) MovieSim_SetBackground(sim.get(), nullptr);
      if (f == at && change == Change::Background) MovieSim_SetBackground(sim.get(), background.data());
      if (f == at && change == Change::Maps)
        MovieSim_SetCameraMaps(sim.get(), offset.data(), gain.data(), variance.data());
      out.push_back(NextFrame(sim.get(), c));
    }
    return out;
  };
  std::vector<SimFrame> oneThread;
  {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    oneThread = movie(Change::None, -1);
  }
  const std::vector<SimFrame> all = movie(Change::None, -1), alone = movie(Change::EveryFrame, -1);
  for (int f = 0; f < frames; ++f) {
    ASSERT_EQ(all[f].pixels, oneThread[f].pixels) << "frame " << f;
    ASSERT_EQ(all[f].pixels, alone[f].pixels) << "frame " << f << " drawn first in its batch";
    ASSERT_EQ(all[f].truth.size(), oneThread[f].truth.size()) << "frame " << f;
    for (size_t i = 0; i < all[f].truth.size(); ++i) {
      const GroundTruthSpot &a = all[f].truth[i], &b = oneThread[f].truth[i];
      EXPECT_TRUE(a.frame == f && b.frame == f && a.x == b.x && a.y == b.y && a.z == b.z && a.photons == b.photons)
          << "frame " << f << " spot " << i;
    }
  }
  for (Change change : {Change::Background, Change::Maps}) {
    const std::vector<SimFrame> switched = movie(change, switchAt), fromStart = movie(change, 0);
    for (int f = 0; f < frames; ++f)
      EXPECT_EQ(switched[f].pixels, f < switchAt ? all[f].pixels : fromStart[f].pixels)
          << "frame " << f << (change == Change::Maps ? " (camera maps)" : " (background)");
    EXPECT_NE(all[switchAt].pixels, fromStart[switchAt].pixels);
  }
}

// Truth records: one per emitter that is on, with the emitter's position, the frame number and
// the photons; random emitters respect the border and the z range.
TEST(MovieSim, TruthListsTheEmittersThatAreOn) {
  for (int astigmatic = 0; astigmatic < 2; ++astigmatic) {
    MovieSimConfig c = SmallConfig();
    c.numEmitters = 200;
    c.dutyCycle = 0.25f;
    c.astigmatic = astigmatic;
    SimHandle sim = CreateSim(c);
    ASSERT_TRUE(sim) << GetLastErrorMessage();
    std::vector<float> xyz(3 * size_t(c.numEmitters));
    MovieSim_GetEmitters(sim.get(), xyz.data());
    for (int e = 0; e < c.numEmitters; ++e) {
      EXPECT_GE(xyz[3 * e], c.border);
      EXPECT_LE(xyz[3 * e], c.width - 1 - c.border);
      EXPECT_GE(xyz[3 * e + 1], c.border);
      EXPECT_LE(xyz[3 * e + 1], c.height - 1 - c.border);
      if (astigmatic) {
        EXPECT_GE(xyz[3 * e + 2], c.zMin);
        EXPECT_LE(xyz[3 * e + 2], c.zMax);
      } else {
        EXPECT_EQ(xyz[3 * e + 2], 0.0f);
      }
    }
    double onCount = 0;
    const int frames = 20;
    for (int f = 0; f < frames; ++f) {
      EXPECT_EQ(MovieSim_GetFrameNumber(sim.get()), f);
      const SimFrame frame = NextFrame(sim.get(), c);
      onCount += double(frame.truth.size());
      for (const GroundTruthSpot& t : frame.truth) {
        EXPECT_EQ(t.frame, f);
        EXPECT_EQ(t.photons, c.photons);
        bool known = false;
        for (int e = 0; e < c.numEmitters && !known; ++e)
          known = t.x == xyz[3 * e] && t.y == xyz[3 * e + 1] && t.z == xyz[3 * e + 2];
        EXPECT_TRUE(known) << "truth at " << t.x << ", " << t.y << " is no emitter";
      }
    }
    // Each emitter-frame is on with probability dutyCycle; an emitter's frames are correlated
    // with lag-one coefficient lambda = 1 - pOff - pOn, which multiplies the variance of the mean
    // by at most (1 + lambda) / (1 - lambda).
    const double pOff = 1 / c.meanOnFrames, pOn = pOff * c.dutyCycle / (1 - c.dutyCycle);
    const double lambda = 1 - pOff - pOn;
    const double n = double(frames) * c.numEmitters;
    EXPECT_NEAR(onCount / n, c.dutyCycle,
                5 * std::sqrt(c.dutyCycle * (1 - c.dutyCycle) / n * (1 + lambda) / (1 - lambda)));
  }
}

// Random emitters keep the minimum separation; a separation the frame cannot hold is refused.
TEST(MovieSim, RandomEmittersKeepTheirSeparation) {
  MovieSimConfig c = SmallConfig();
  c.width = c.height = 100;
  c.numEmitters = 40;
  c.minSeparation = 9;
  SimHandle sim = CreateSim(c);
  ASSERT_TRUE(sim) << GetLastErrorMessage();
  std::vector<float> xyz(3 * size_t(c.numEmitters));
  MovieSim_GetEmitters(sim.get(), xyz.data());
  float closest = 1e9f;
  for (int i = 0; i < c.numEmitters; ++i)
    for (int j = 0; j < i; ++j)
      closest = std::min(closest, std::hypot(xyz[3 * i] - xyz[3 * j], xyz[3 * i + 1] - xyz[3 * j + 1]));
  EXPECT_GE(closest, c.minSeparation);
  EXPECT_LT(closest, 2 * c.minSeparation) << "40 emitters in the frame are not all far apart";

  c.numEmitters = 200;  // 200 discs of radius 4.5 cover more than the frame
  ClearLastError();
  EXPECT_FALSE(CreateSim(c));
  EXPECT_NE(std::string(GetLastErrorMessage()).find("minSeparation"), std::string::npos);
}

struct BadConfig {
  const char* name;
  void (*spoil)(MovieSimConfig&);
  const char* message;  // part of the error text
};

class InvalidConfig : public ::testing::TestWithParam<BadConfig> {};

TEST_P(InvalidConfig, IsRefusedWithTheFieldNamed) {
  MovieSimConfig c = SmallConfig();
  GetParam().spoil(c);
  ClearLastError();
  SimHandle sim = CreateSim(c);
  EXPECT_FALSE(sim);
  EXPECT_NE(std::string(GetLastErrorMessage()).find(GetParam().message), std::string::npos)
      << GetLastErrorMessage();
}

INSTANTIATE_TEST_SUITE_P(
    Fields, InvalidConfig,
    ::testing::Values(
        BadConfig{"zero_width", [](MovieSimConfig& c) { c.width = 0; }, "frame size"},
        BadConfig{"negative_emitters", [](MovieSimConfig& c) { c.numEmitters = -1; }, "numEmitters"},
        BadConfig{"nan_photons", [](MovieSimConfig& c) { c.photons = NAN; }, "photons"},
        BadConfig{"negative_background", [](MovieSimConfig& c) { c.background = -1; }, "background"},
        BadConfig{"short_on_time", [](MovieSimConfig& c) { c.meanOnFrames = 0.5f; }, "meanOnFrames"},
        BadConfig{"zero_duty_cycle", [](MovieSimConfig& c) { c.dutyCycle = 0; }, "dutyCycle"},
        BadConfig{"unreachable_duty_cycle", [](MovieSimConfig& c) { c.dutyCycle = 0.9f; },
                  "out of reach"},
        BadConfig{"zero_sigma", [](MovieSimConfig& c) { c.sigma = 0; }, "sigma"},
        BadConfig{"huge_sigma", [](MovieSimConfig& c) { c.sigma = 1e9f; },
                  "sigma must be positive and at most 20 pixels"},
        BadConfig{"huge_sigma_without_emitters",
                  [](MovieSimConfig& c) {
                    c.numEmitters = 0;
                    c.sigma = 1e9f;
                  },
                  "at most 20 pixels"},
        BadConfig{"astigmatic_width_beyond_the_limit",
                  [](MovieSimConfig& c) {
                    c.astigmatic = 1;
                    c.calibration.x.sigma0 = 25;
                  },
                  "at most 20 pixels"},
        BadConfig{"zero_gain", [](MovieSimConfig& c) { c.camera.gain = 0; }, "gain"},
        BadConfig{"no_em_gain", [](MovieSimConfig& c) { c.camera.emGain = 0; }, "emGain"},
        BadConfig{"border_fills_frame", [](MovieSimConfig& c) { c.border = 30; }, "border"},
        BadConfig{"negative_separation", [](MovieSimConfig& c) { c.minSeparation = -1; },
                  "minSeparation"},
        BadConfig{"reversed_z_range",
                  [](MovieSimConfig& c) {
                    c.astigmatic = 1;
                    c.zMin = 0.2f;
                    c.zMax = -0.2f;
                  },
                  "z range"},
        BadConfig{"flat_calibration",
                  [](MovieSimConfig& c) {
                    c.astigmatic = 1;
                    c.calibration.x.d = 0;
                  },
                  "PSF width"}),
    [](const auto& info) { return std::string(info.param.name); });

// A wide spot is drawn out to 4 widths on each side: its frame holds all its photons.
TEST(MovieSim, WideSpotKeepsItsPhotons) {
  MovieSimConfig c = SmallConfig();
  c.width = c.height = 81;
  c.numEmitters = 1;
  c.background = 0;
  c.photons = 1e6f;
  c.sigma = 6;
  const float emitter[3] = {40, 40, 0};
  SimHandle sim = CreateSim(c, emitter);
  ASSERT_TRUE(sim) << GetLastErrorMessage();
  std::vector<uint16_t> frame(size_t(c.width) * c.height);
  GroundTruthSpot truth[1];
  ASSERT_EQ(MovieSim_NextFrame(sim.get(), frame.data(), truth, 1), 1);
  double sum = 0;
  for (uint16_t v : frame) sum += v;
  // Poisson: sd 1000 photons; 4 widths hold all but 6e-5 of the spot, 2.5 widths lose 2.5 %.
  EXPECT_NEAR(sum, 1e6, 5000);
}

TEST(MovieSim, NullArgumentsAndBadEmittersAreErrors) {
  ClearLastError();
  EXPECT_EQ(MovieSim_Create(nullptr, nullptr), nullptr);
  EXPECT_STREQ(GetLastErrorMessage(), "config is null");
  MovieSimConfig c = SmallConfig();
  std::vector<float> emitters(3 * size_t(c.numEmitters), 10.0f);
  emitters[7] = NAN;
  EXPECT_FALSE(CreateSim(c, emitters.data()));
  EXPECT_NE(std::string(GetLastErrorMessage()).find("emitter 2"), std::string::npos);
  std::vector<uint16_t> frame(size_t(c.width) * c.height);
  EXPECT_EQ(MovieSim_NextFrame(nullptr, frame.data(), nullptr, 0), -1);
  EXPECT_EQ(MovieSim_GetFrameNumber(nullptr), -1);
  SimHandle sim = CreateSim(c);
  EXPECT_EQ(MovieSim_NextFrame(sim.get(), nullptr, nullptr, 0), -1);
  EXPECT_STREQ(GetLastErrorMessage(), "frame is null");
  MovieSim_Destroy(nullptr);
}

// A refused call leaves the simulator as it was: the next frame equals that of a twin that never
// saw the bad call.
TEST(MovieSim, RefusedCallsLoseNothing) {
  MovieSimConfig c = SmallConfig();
  c.numEmitters = 30;
  c.dutyCycle = 0.2f;
  SimHandle sim = CreateSim(c), twin = CreateSim(c);
  const size_t n = size_t(c.width) * c.height;
  std::vector<float> ramp(n);
  for (size_t i = 0; i < n; ++i) ramp[i] = float(i % c.width) * 0.5f;
  MovieSim_SetBackground(sim.get(), ramp.data());
  MovieSim_SetBackground(twin.get(), ramp.data());

  std::vector<uint16_t> frame(n);
  GroundTruthSpot one[1];
  ClearLastError();
  EXPECT_EQ(MovieSim_NextFrame(sim.get(), frame.data(), one, 1), -1);
  EXPECT_NE(std::string(GetLastErrorMessage()).find("truth capacity"), std::string::npos);
  std::vector<float> badBackground = ramp;
  badBackground[11] = -1;
  MovieSim_SetBackground(sim.get(), badBackground.data());
  EXPECT_NE(std::string(GetLastErrorMessage()).find("pixel 11"), std::string::npos);
  std::vector<float> offset(n, 100), gain(n, 2), variance(n, 4);
  gain[7] = 0;
  MovieSim_SetCameraMaps(sim.get(), offset.data(), gain.data(), variance.data());
  EXPECT_NE(std::string(GetLastErrorMessage()).find("gain map"), std::string::npos);
  MovieSim_SetCameraMaps(sim.get(), offset.data(), nullptr, variance.data());
  EXPECT_NE(std::string(GetLastErrorMessage()).find("all needed"), std::string::npos);

  EXPECT_EQ(MovieSim_GetFrameNumber(sim.get()), 0);
  for (int f = 0; f < 3; ++f) {
    const SimFrame a = NextFrame(sim.get(), c), b = NextFrame(twin.get(), c);
    EXPECT_EQ(a.pixels, b.pixels);
    EXPECT_EQ(a.truth.size(), b.truth.size());
  }
}

// A structured background is drawn as given: the mean frame without emitters follows the map.
TEST(MovieSim, BackgroundMapIsTheMeanFrame) {
  MovieSimConfig c = SmallConfig();
  c.numEmitters = 0;
  SimHandle sim = CreateSim(c);
  const size_t n = size_t(c.width) * c.height;
  std::vector<float> map(n);
  for (size_t i = 0; i < n; ++i) map[i] = 2.0f + 30.0f * float(i / c.width) / float(c.height);
  MovieSim_SetBackground(sim.get(), map.data());
  const int frames = 200;
  const std::vector<double> mean = MeanImage(sim.get(), c, frames);
  double worst = 0;
  for (size_t i = 0; i < n; ++i)
    worst = std::max(worst, std::fabs(mean[i] - map[i]) / std::sqrt(map[i] / frames));
  EXPECT_LT(worst, 5.0);
  MovieSim_SetBackground(sim.get(), nullptr);
  const std::vector<double> uniform = MeanImage(sim.get(), c, 50);
  double total = 0;
  for (double m : uniform) total += m;
  EXPECT_NEAR(total / double(n), c.background, 5 * std::sqrt(c.background / (50.0 * n)));
}

}  // namespace
}  // namespace pinpoint::testing
