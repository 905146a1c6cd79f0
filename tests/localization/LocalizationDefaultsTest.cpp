/*
 * Checks the values a localization run derives when the caller does not supply them: filter and
 * ROI sizes from sigma, pixel noise from a frame, a threshold from that noise, and a fit status
 * from a finished record. Seeded Poisson frames feed the noise and threshold tests, so their
 * tolerances meet the same data on every run of a build. The C++ functions report bad input by
 * throwing, while the exports leave a last error. That message outlives the call that set it, so
 * the tests clear it between exports.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "pinpoint/pinpoint.h"
#include "localization/LocalizationDefaults.h"
#include "localization/LocalizationRows.h"

namespace pinpoint::localization {
namespace {

TEST(LocalizationDefaults, FilterAndRoiSizesFollowSigma) {
  const struct {
    float sigma;
    int box1, box2, maxFilter, roisize;
  } cases[] = {
      {1.3f, 3, 9, 5, 7},    // the common case: 100 nm pixels, red dye
      {0.8f, 3, 7, 3, 7},    // narrow PSFs keep the 3-pixel filter minimum, a wider second box and
                         // a ROI of 7, whose centre lies inside the fits' position limits
      {2.0f, 5, 15, 9, 11},
      {3.1f, 7, 23, 13, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sigma);
    SpotDetectorConfig config = DefaultDetectorConfig(c.sigma, 0);
    EXPECT_EQ(config.uniformFilter1Size, c.box1);
    EXPECT_EQ(config.uniformFilter2Size, c.box2);
    EXPECT_EQ(config.maxFilterSize, c.maxFilter);
    EXPECT_EQ(config.roisize, c.roisize);
    EXPECT_TRUE(std::isinf(config.maxIntensity));
  }
  EXPECT_EQ(DefaultDetectorConfig(1.3f, 11).roisize, 11) << "a given roisize stands";
  // 25 is positive and finite, so it is refused for its size alone; the other values are zero,
  // negative or not finite.
  for (float bad : {0.0f, -1.0f, NAN, INFINITY, 25.0f}) EXPECT_THROW(DefaultDetectorConfig(bad, 0), std::invalid_argument);
}

// Builds counts as offset + gain * photons: 4 photons at gain 2.5 and offset 100 become 110. Equal
// seeds and backgrounds draw the same photons, so two such frames differ only by their camera
// values. The background must be above 0, as the Poisson distribution requires.
std::vector<float> PoissonFrame(int width, int height, float background, float gain, float offset, unsigned seed) {
  std::mt19937 rng(seed);
  std::poisson_distribution<int> poisson(background);
  std::vector<float> frame(size_t(width) * height);
  for (float& v : frame) v = offset + gain * float(poisson(rng));
  return frame;
}

TEST(LocalizationDefaults, PixelNoiseIsMeasuredInPhotonsDespiteSpots) {
  const int w = 128, h = 128;
  for (float background : {4.0f, 20.0f, 100.0f}) {
    for (float gain : {1.0f, 2.5f}) {
      SCOPED_TRACE(testing::Message() << "bg " << background << " gain " << gain);
      std::vector<float> frame = PoissonFrame(w, h, background, gain, 100, 7);
      // Bright spots on 2 % of the pixels barely move a median-based estimate.
      for (int i = 0; i < w * h; i += 50) frame[size_t(i)] += gain * 2000;
      // The estimate comes back in counts, so dividing by the gain makes one expectation serve
      // both gains. At background 4 it must lie within 0.3 of 2 photons, at background 100 within
      // 1.5 of 10.
      float noise = EstimatePixelNoise(frame.data(), w, h) / gain;
      // Poisson noise is sqrt(bg); the median of |differences| of integer counts is quantised,
      // which biases low backgrounds by up to ~15 %.
      EXPECT_NEAR(noise, std::sqrt(background), 0.15 * std::sqrt(background));
    }
  }
}

TEST(LocalizationDefaults, ThresholdScalesWithTheNoiseOfTheFilterDifference) {
  const int w = 96, h = 96;
  SpotDetectorConfig config = DefaultDetectorConfig(1.3f, 0);
  std::vector<float> quiet = PoissonFrame(w, h, 10, 1, 0, 3), loud = PoissonFrame(w, h, 160, 1, 0, 3);
  float t10 = SuggestThreshold(quiet.data(), w, h, 1, config);
  float t160 = SuggestThreshold(loud.data(), w, h, 1, config);
  // sqrt(160 / 10) = 4; the factor common to both thresholds cancels, so this holds whatever
  // kThresholdSigmas is.
  EXPECT_NEAR(t160 / t10, 4.0, 0.6) << "noise grows as the square root of the background";
  // The 3x3 box lies inside the 9x9 box, so their means share pixels and the variance of the
  // difference is 1/9 - 1/81 of a pixel's, not the sum. Here sqrt(10) * sqrt(8/81) is about 0.99
  // photons, times kThresholdSigmas. The 9 and 81 belong to the default boxes for sigma 1.3 and
  // must change with them.
  const float expected = kThresholdSigmas * std::sqrt(10.0f) * std::sqrt(1 / 9.0f - 1 / 81.0f);
  EXPECT_NEAR(t10, expected, 0.15 * expected);
  // The same photons recorded at gain 3: the same threshold in photons.
  std::vector<float> counts = quiet;
  for (float& v : counts) v = 3 * v + 100;
  EXPECT_NEAR(SuggestThreshold(counts.data(), w, h, 3, config), t10, 1e-3 * t10);
  // Counts so low that most neighbours are equal still give a positive threshold.
  std::vector<float> dark = PoissonFrame(w, h, 0.2f, 1, 0, 5);
  // At a mean of 0.2 about 82 % of the pixels are 0 and some 70 % of neighbouring pairs are equal,
  // so the median difference is 0 and cannot serve as the noise by itself.
  EXPECT_GT(SuggestThreshold(dark.data(), w, h, 1, config), 0.0f);
}

TEST(LocalizationDefaults, RecordStatusFromWhatTheRecordShows) {
  auto record4 = [](float x, float y, int iterations) {
    EstimationResult4 r{};
    r.estimate[0] = x, r.estimate[1] = y, r.estimate[2] = 1000, r.estimate[3] = 5;
    r.iterations = iterations;
    return r;
  };
  const struct {
    EstimationResult4 record;
    FitStatus status;
  } cases[] = {
      {record4(3.2f, 3.9f, 7), FitStatus_Converged},
      {record4(2.0f, 3.9f, 7), FitStatus_AtLimit},  // held at the lower x bound (2)
      {record4(3.2f, 6.0f, 7), FitStatus_AtLimit},  // held at the upper y bound (roisize - 1)
      {record4(3.2f, 3.9f, 100), FitStatus_IterationLimit},
      {record4(NAN, 3.9f, 100), FitStatus_NonFinite},
  };
  std::vector<EstimationResult4> records;
  for (const auto& c : cases) records.push_back(c.record);
  // This record now has two non-finite estimates and also sits at the limit of 100 iterations;
  // expecting NonFinite fixes that this status wins over IterationLimit.
  records[4].estimate[2] = INFINITY;
  std::vector<int32_t> status(records.size(), -1);
  ClearLastError();
  Localize_ClassifyResults(records.data(), int(records.size()), int(sizeof(EstimationResult4)), 7, 100, status.data());
  EXPECT_STREQ(GetLastErrorMessage(), "");
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(status[i], cases[i].status) << i;

  // x and y sit at the centre of the 9-pixel ROI and 5 iterations are far below 100, so z alone
  // decides between the two statuses.
  EstimationResult5 z{};
  z.estimate[0] = 4, z.estimate[1] = 4, z.estimate[2] = 0.3f, z.estimate[3] = 1000, z.iterations = 5;
  EXPECT_EQ(pinpoint::ClassifyRecord(z, LocalizerModel_Gauss3D, 9, 100), FitStatus_AtLimit) << "z on its limit";
  z.estimate[2] = 0.1f;
  EXPECT_EQ(pinpoint::ClassifyRecord(z, LocalizerModel_Gauss3D, 9, 100), FitStatus_Converged);
}

TEST(LocalizationDefaults, ExportsRefuseBadArgumentsAndWriteNothing) {
  SpotDetectorConfig config{};
  // A marker no valid call would produce: finding it again shows that the refused call left the
  // struct alone.
  config.roisize = -7;
  Localize_DefaultDetectorConfig(-1, 0, &config);
  EXPECT_NE(std::string(GetLastErrorMessage()).find("sigma"), std::string::npos);
  EXPECT_EQ(config.roisize, -7);
  ClearLastError();
  Localize_DefaultDetectorConfig(1.3f, 0, nullptr);
  EXPECT_NE(std::string(GetLastErrorMessage()).find("config is null"), std::string::npos);

  ClearLastError();
  // Fills the config with valid values, so the calls below can only be refused for their gain or
  // their frame.
  Localize_DefaultDetectorConfig(1.3f, 0, &config);
  std::vector<float> frame(64, 1.0f);
  EXPECT_EQ(Localize_SuggestThreshold(frame.data(), 8, 8, 0, &config), 0.0f);
  EXPECT_NE(std::string(GetLastErrorMessage()).find("gain"), std::string::npos);
  ClearLastError();
  EXPECT_EQ(Localize_SuggestThreshold(nullptr, 8, 8, 1, &config), 0.0f);
  EXPECT_NE(std::string(GetLastErrorMessage()).find("frame is null"), std::string::npos);

  EstimationResult4 r{};
  int32_t status = -1;
  ClearLastError();
  // The other arguments are usable, which leaves the record size of 70 as the only reason to
  // refuse.
  Localize_ClassifyResults(&r, 1, 70, 7, 100, &status);
  EXPECT_NE(std::string(GetLastErrorMessage()).find("recordBytes"), std::string::npos);
  EXPECT_EQ(status, -1);
  ClearLastError();
  // A count of 0 makes null records and a null status array acceptable.
  Localize_ClassifyResults(nullptr, 0, 68, 7, 100, nullptr);
  EXPECT_STREQ(GetLastErrorMessage(), "") << "no records: nothing to do";
}

}  // namespace
}  // namespace pinpoint::localization
