// The on/off likelihoods: the per-frame intensity/background fit, the predicted intensity of each
// frame's pattern, the variances and the two log-likelihoods, and the diagnostic line per frame.

#include "ApiTestSupport.h"
#include "SilmTestSupport.h"

#include "core/StringUtil.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace pinpoint {
namespace {

// Simulates blinking spots, passes them to SILM_ASW_ComputeOnOffProb and recomputes each checked
// output from the Gauss2D functions or from closed formulas. The OnOffRun constructor draws the
// inputs from a fixed seed; Run then refills the outputs with the sentinel and makes the call, so
// a test may edit the inputs and run again. Per-frame arrays are flat, with frame f of spot s at
// index s * numFrames + f. The printed lines are the one piece of state shared at file level, so
// the test that reads them clears them first.
constexpr float kSentinel = -555.0f;
constexpr int kRoi = 9, kPixels = kRoi * kRoi;
constexpr float kSigma = 1.3f;

// Lives at file level because the print callback is a plain function with no context argument.
std::vector<std::string> printed;
// Copies the text, so an entry stays valid after the caller's buffer is gone.
void CollectText(const char* text) { printed.emplace_back(text); }

// Spots of a blinking emitter under numPatterns patterns, with the outputs of one call.
struct OnOffRun {
  std::vector<SILM_Modulation> patterns;
  int numFrames = 0, numSpots = 0;
  // images holds 81 floats per frame, frames of one spot together; gaussFits holds x, y, I, bg per
  // spot.
  std::vector<float> images, gaussFits;
  // One start pattern per spot, and one (x, y) ROI corner pair per spot.
  std::vector<int> starts, roipos;
  // Two values per frame in the first three, (I, bg) or (on, off), and one value per frame in
  // expectedIntensities.
  std::vector<float> IBg, probOnOff, crlbVariance, expectedIntensities;

  OnOffRun(std::vector<SILM_Modulation> patterns_, int numFrames_, int numSpots_, unsigned seed)
      : patterns(std::move(patterns_)), numFrames(numFrames_), numSpots(numSpots_) {
    const int P = int(patterns.size());
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> offset(-1.0, 1.0);
    std::bernoulli_distribution on(0.7);
    for (int s = 0; s < numSpots; ++s) {
      const Vector<double, 4> truth{{4 + offset(rng), 4 + offset(rng), 3000.0, 2.0 * numFrames}};
      // Spots differ in start pattern and corner, so mixed-up spot indices show: with 4 patterns,
      // spot 2 starts at pattern 2 with its corner at (20, 9).
      const int start = s % P, rx = 10 * s, ry = 7 + s;
      std::vector<double> mu = testing::ReferenceFrames(
          truth, patterns, testing::CyclicPatterns(start, P, numFrames), rx, ry, kRoi, kSigma);
      // The on/off draws share the generator with the Poisson noise below; changing their order or
      // number changes the images a seed gives.
      for (int f = 0; f < numFrames; ++f)
        if (!on(rng))  // dark frame: background only
          for (int p = 0; p < kPixels; ++p) mu[f * kPixels + p] = 2.0;
      const std::vector<float> sample = testing::PoissonSample({mu.begin(), mu.end()}, rng);
      images.insert(images.end(), sample.begin(), sample.end());
      // The "fits" are the true parameters narrowed to float, so no estimator error enters the
      // expected values.
      gaussFits.insert(gaussFits.end(),
                       {float(truth[0]), float(truth[1]), 3000.0f, float(truth[3])});
      starts.push_back(start);
      roipos.insert(roipos.end(), {rx, ry});
    }
  }

  // Sizes follow numSpots and numFrames, and a value left at the sentinel was not written by this
  // call, even when Run is repeated.
  void Run(bool cuda) {
    const size_t n = size_t(numSpots) * numFrames;
    IBg.assign(2 * n, kSentinel);
    probOnOff.assign(2 * n, kSentinel);
    crlbVariance.assign(2 * n, kSentinel);
    expectedIntensities.assign(n, kSentinel);
    const SILM_ASW_Params params = testing::SilmParams(kRoi, int(patterns.size()), kSigma);
    SILM_ASW_ComputeOnOffProb(images.data(), patterns.data(), gaussFits.data(), IBg.data(),
                              probOnOff.data(), crlbVariance.data(), expectedIntensities.data(),
                              &params, numFrames, numSpots, starts.data(), roipos.data(), cuda);
  }
};

class SilmOnOff : public testing::NoLastErrorTest {};

// Takes the variance, not the standard deviation: a variance of 1 gives 0.919. Subtracted from the
// Gaussian exponent.
double LogNormaliser(double variance) { return std::log(std::sqrt(2 * testing::kPi * variance)); }

// Each frame's (I, bg) is the intensity/background fit at the spot's position (100 steps from
// (1, 0)); the variances are the intensity bounds squared at (Ion, bF) and (1e-4, bF), bF the
// background per frame; the log-likelihoods are Gaussian in the fitted intensity.
TEST_F(SilmOnOff, FitsVariancesAndLikelihoodsOfEveryFrame) {
  // Two phases on two axes make 4 patterns, so 6 frames run past one cycle: spot 2 sees patterns
  // 2, 3, 0, 1, 2, 3.
  OnOffRun run(testing::PhaseStepPatterns(2, 1.7f, 0.85f), 6, 3, 21);
  run.Run(false);
  const int F = run.numFrames;
  for (int s = 0; s < run.numSpots; ++s) {
    const float* fit = &run.gaussFits[4 * s];
    const float bgPerFrame = fit[3] / float(F);
    std::vector<float> positions, frameIBg(2 * F), frameCrlb(2 * F);
    // The estimator takes one position per frame, so the spot's position is repeated F times.
    for (int f = 0; f < F; ++f) positions.insert(positions.end(), {fit[0], fit[1]});
    Gauss2D_EstimateIntensityBg(&run.images[size_t(s) * F * kPixels], frameIBg.data(),
                                frameCrlb.data(), F, positions.data(), kSigma, kRoi, 100, false);
    // Nothing here depends on the frame, so one off bound serves all frames of the spot.
    const float offTheta[4] = {fit[0], fit[1], 1e-4f, bgPerFrame};
    float offCrlb[2];
    Gauss2D_IntensityBg_CRLB(offCrlb, 1, offTheta, kSigma, kRoi, false);

    for (int f = 0; f < F; ++f) {
      SCOPED_TRACE(::testing::Message() << "spot " << s << " frame " << f);
      const size_t i = size_t(s) * F + f;
      // Exact equality holds only while the reference call above uses the same position, sigma,
      // ROI size and step count as the function under test.
      EXPECT_EQ(run.IBg[2 * i], frameIBg[2 * f]);
      EXPECT_EQ(run.IBg[2 * i + 1], frameIBg[2 * f + 1]);

      const SILM_Modulation& m = run.patterns[(size_t(run.starts[s]) + f) % run.patterns.size()];
      // The phase is taken in frame coordinates, corner plus position in the ROI: spot 1 adds its
      // corner (10, 8).
      const double phi =
          (run.roipos[2 * s] + fit[0]) * m.kx + (run.roipos[2 * s + 1] + fit[1]) * m.ky - m.phase;
      // With I = 3000, depth 0.85 and relint 1/4 this lies between 112.5 and 1387.5, so the
      // relative tolerance below never shrinks to zero.
      const double onIntensity = fit[2] * (1 + m.depth * std::sin(phi)) * m.relint;
      EXPECT_NEAR(run.expectedIntensities[i], onIntensity, 1e-4 * onIntensity);

      // Starts from the returned prediction, already checked above, so its rounding does not count
      // again in the variance comparison.
      const float onTheta[4] = {fit[0], fit[1], run.expectedIntensities[i], bgPerFrame};
      float onCrlb[2];
      Gauss2D_IntensityBg_CRLB(onCrlb, 1, onTheta, kSigma, kRoi, false);
      const double von = run.crlbVariance[2 * i], voff = run.crlbVariance[2 * i + 1];
      EXPECT_NEAR(von, double(onCrlb[0]) * onCrlb[0], 1e-4 * von);
      EXPECT_NEAR(voff, double(offCrlb[0]) * offCrlb[0], 1e-4 * voff);

      const double fitted = run.IBg[2 * i];
      const double lon = -(run.expectedIntensities[i] - fitted) *
                             (run.expectedIntensities[i] - fitted) / (2 * von) -
                         LogNormaliser(von);
      // The off state has mean 0 here; the 1e-4 intensity enters only through the variance.
      const double loff = -fitted * fitted / (2 * voff) - LogNormaliser(voff);
      // The 1 + |L| factor makes the tolerance relative for large values and absolute near zero.
      EXPECT_NEAR(run.probOnOff[2 * i], lon, 1e-5 * (1 + std::abs(lon)));
      EXPECT_NEAR(run.probOnOff[2 * i + 1], loff, 1e-5 * (1 + std::abs(loff)));
    }
  }
}

// depth 0 and relint 1: every frame predicts the Gaussian intensity. A frame whose fit equals that
// prediction has Lon = -ln sqrt(2 pi von).
TEST_F(SilmOnOff, PlainPatternPredictsTheGaussianIntensity) {
  // Depth 0 cancels the sine whatever the wave-vector and phase, so these can be arbitrary.
  OnOffRun run({{1.3f, 0.4f, 0.0f, 0.9f, 1.0f}, {0.2f, -1.1f, 0.0f, 2.0f, 1.0f}}, 4, 2, 22);
  run.Run(false);
  // Four frames per spot: i = 5 belongs to spot 1 and reads gaussFits[6], its intensity.
  for (size_t i = 0; i < run.expectedIntensities.size(); ++i)
    EXPECT_EQ(run.expectedIntensities[i], run.gaussFits[4 * (i / 4) + 2]) << "frame " << i;

  run.gaussFits[2] = run.IBg[2 * 1];  // spot 0 now predicts frame 1's fitted intensity
  run.Run(false);
  // Guards the next check: the refit must still give the value copied into gaussFits, or the
  // exponent would not vanish.
  ASSERT_EQ(run.expectedIntensities[1], run.IBg[2 * 1]);
  EXPECT_FLOAT_EQ(run.probOnOff[2 * 1], float(-LogNormaliser(run.crlbVariance[2 * 1])));
}

// Frame 0 of a spot starting at the last pattern uses that pattern, frame 1 the first one.
TEST_F(SilmOnOff, StartAtTheLastPatternWrapsToTheFirst) {
  // Distinct relints with depth 0 make each predicted intensity reveal which pattern was used.
  const float relint[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  std::vector<SILM_Modulation> patterns;
  for (float r : relint) patterns.push_back({0.9f, 0.3f, 0.0f, 1.0f, r});
  OnOffRun run(patterns, 3, 1, 23);
  // The images stay as simulated from pattern 0, which does not matter: the checks read only the
  // prediction, made from gaussFits and the pattern.
  run.starts[0] = 3;
  run.Run(false);
  const float gI = run.gaussFits[2];
  EXPECT_FLOAT_EQ(run.expectedIntensities[0], gI * relint[3]);
  EXPECT_FLOAT_EQ(run.expectedIntensities[1], gI * relint[0]);
  EXPECT_FLOAT_EQ(run.expectedIntensities[2], gI * relint[1]);
}

// The host path writes one line per frame, in frame order within a spot.
TEST_F(SilmOnOff, HostPathReportsEveryFrameFit) {
  OnOffRun run(testing::PhaseStepPatterns(2, 1.7f, 0.85f), 4, 3, 24);
  printed.clear();
  SetDebugPrintCallback(CollectText);
  run.Run(false);
  // Unhooks the collector so that later output does not land in printed.
  SetDebugPrintCallback(nullptr);
  ASSERT_EQ(printed.size(), size_t(run.numSpots * run.numFrames));
  // Holds the index of the spot's last matched line, against which its following frame is
  // compared.
  std::vector<size_t> next(run.numSpots, 0);
  for (int s = 0; s < run.numSpots; ++s)
    for (int f = 0; f < run.numFrames; ++f) {
      const size_t i = size_t(s) * run.numFrames + f;
      float sum = 0;
      for (int p = 0; p < kPixels; ++p) sum += run.images[i * kPixels + p];
      const std::string line =
          SPrintf("IBg[%d,%d]={%.4f,%.2f}. x=%.4f, y=%.4f, sum=%.4f\n", s, f, run.IBg[2 * i],
                  run.IBg[2 * i + 1], run.gaussFits[4 * s], run.gaussFits[4 * s + 1], sum);
      // Searches by content instead of by index, so lines of different spots may interleave.
      const auto at = std::find(printed.begin(), printed.end(), line);
      ASSERT_NE(at, printed.end()) << line;
      const size_t position = size_t(at - printed.begin());
      if (f > 0) EXPECT_GT(position, next[s]) << "frames of a spot come in order";
      next[s] = position;
    }
}

TEST_F(SilmOnOff, NoFramesWritesNothing) {
  OnOffRun run(testing::PhaseStepPatterns(2, 1.7f, 0.85f), 0, 2, 25);
  // Local buffers with room for one frame: the vectors Run sizes would be empty here and could not
  // reveal a stray write.
  float IBg[2] = {kSentinel, kSentinel}, prob[2] = {kSentinel, kSentinel},
        variance[2] = {kSentinel, kSentinel}, expected = kSentinel;
  const SILM_ASW_Params params = testing::SilmParams(kRoi, 4, kSigma);
  for (bool cuda : {false, true}) {
    SILM_ASW_ComputeOnOffProb(run.images.data(), run.patterns.data(), run.gaussFits.data(), IBg,
                              prob, variance, &expected, &params, 0, 2, run.starts.data(),
                              run.roipos.data(), cuda);
    for (float v : {IBg[0], IBg[1], prob[0], prob[1], variance[0], variance[1], expected})
      EXPECT_EQ(v, kSentinel);
  }
}

}  // namespace
}  // namespace pinpoint
