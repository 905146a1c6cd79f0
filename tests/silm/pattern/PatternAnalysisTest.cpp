// Pattern analysis against direct double-precision sums, its edge cases, and recovery of a known
// illumination pattern from simulated points.

#include "silm/pattern/PatternAnalysis.h"

#include "DeviceTest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

namespace pinpoint {
namespace {

using Vector2f = Vector<float, 2>;
using Vector3f = Vector<float, 3>;
// Feeds hand-computable and seeded random inputs to the point DFT, the phase/frequency
// correlation, the projection histograms and the signal correlation, and compares the flat result
// arrays with known values. Points carry their coordinates first and their weight last. In the
// two-index results the second index runs fastest: phase within frequency, bin within direction,
// signal b within signal a. Many outputs are pre-filled with a value such as -1 or -99, so an
// element that was never written fails its check. Each test seeds its own generator and shares no
// state with the others.
constexpr double kPi = 3.14159265358979323846;

TEST(SilmDFT2DPoints, EdgeCasesOnHostAndDevice) {
  PINPOINT_REQUIRE_DEVICE();
  for (bool cuda : {false, true}) {
    const std::vector<Vector3f> points = {{{1, 0, 2}}, {{3, -2, 0.5f}}, {{-1, 4, 1.5f}}};
    // At wave-vector 0 each phase is 0, so the real part is the sum of the weights, 2 + 0.5 + 1.5
    // = 4, and the imaginary part is 0.
    const std::vector<Vector2f> k = {{{0, 0}}};
    std::vector<Vector2f> out(1);
    SilmDFT2DPoints(points.data(), 3, k.data(), 1, out.data(), cuda);
    EXPECT_FLOAT_EQ(out[0][0], 4.0f) << "cuda " << cuda;
    EXPECT_FLOAT_EQ(out[0][1], 0.0f) << "cuda " << cuda;

    const Vector3f one{{1, 0, 2}};
    // Turns the point at x = 1 by a quarter: cos gives 0 and sin gives 1, times weight 2. This
    // fixes the sign of the imaginary part as +sin.
    const Vector2f quarter{{float(kPi / 2), 0}};
    SilmDFT2DPoints(&one, 1, &quarter, 1, out.data(), cuda);
    // Needs an absolute tolerance, because float(pi / 2) is not exactly a quarter turn and its
    // cosine is not exactly 0.
    EXPECT_NEAR(out[0][0], 0.0f, 1e-6) << "cuda " << cuda;
    EXPECT_NEAR(out[0][1], 2.0f, 1e-6) << "cuda " << cuda;
  }
}

TEST(SilmDFT2DPoints, MatchesDirectSumsOnHostAndDevice) {
  PINPOINT_REQUIRE_DEVICE();
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> pos(0, 50), weight(0, 10), wave(-2, 2);
  std::vector<Vector3f> points(3000);
  for (Vector3f& p : points) p = {{pos(rng), pos(rng), weight(rng)}};
  std::vector<Vector2f> k(40);
  for (Vector2f& v : k) v = {{wave(rng), wave(rng)}};
  for (bool cuda : {false, true}) {
    std::vector<Vector2f> out(k.size());
    SilmDFT2DPoints(points.data(), int(points.size()), k.data(), int(k.size()), out.data(), cuda);
    for (size_t j = 0; j < k.size(); ++j) {
      double re = 0, im = 0;
      for (const Vector3f& p : points) {
        // Rounds the phase to float before the double-precision sine and cosine. Phases reach
        // about 200, where neighbouring floats are 1.5e-5 apart; a double phase would add that
        // difference to the comparison.
        const double phi = double(float(k[j][0] * p[0] + k[j][1] * p[1]));
        re += std::cos(phi) * p[2];
        im += std::sin(phi) * p[2];
      }
      // Compensated sums leave the rounding of each term (a few ulps of 10): 3000 terms of
      // independent rounding errors of ~1e-6 add up to ~1e-4.
      EXPECT_NEAR(out[j][0], re, 2e-3) << "k " << j << " cuda " << cuda;
      EXPECT_NEAR(out[j][1], im, 2e-3) << "k " << j << " cuda " << cuda;
    }
  }
}

TEST(SilmCorrelatePhaseAndFreq, PhaseOfAQuarterTurnCorrelatesWithMinusCosine) {
  PINPOINT_REQUIRE_DEVICE();
  // A single point at t = 0.7 with weight 3, so each output is one term, 3 sin(f t - phase).
  const Vector2f pair{{0.7f, 3.0f}};
  const std::vector<float> freqs = {0.0f, 1.0f, 2.5f, -4.0f};
  // Phase pi/2 turns the sine into -cos and phase 0 leaves it: frequency 0 must give -3 and 0.
  const std::vector<float> phases = {float(kPi / 2), 0.0f};
  std::vector<float> out(freqs.size() * phases.size(), -99);
  SilmCorrelatePhaseAndFreq(&pair, 1, freqs.data(), int(freqs.size()), phases.data(),
                            int(phases.size()), out.data());
  for (size_t a = 0; a < freqs.size(); ++a) {
    EXPECT_NEAR(out[a * 2 + 0], -3.0 * std::cos(freqs[a] * 0.7), 1e-5) << "frequency " << a;
    EXPECT_NEAR(out[a * 2 + 1], 3.0 * std::sin(freqs[a] * 0.7), 1e-5) << "frequency " << a;
  }
}

// Points whose weights follow 1 + 0.8 sin(k0 t - p0) correlate best at (k0, p0). The peak in
// frequency is about 2 pi / 100 wide (t spans 100); with 4000 Poisson weights of mean 100 the sum's
// noise is ~0.5 % of the peak, which moves the peak by far less than one grid step.
TEST(SilmCorrelatePhaseAndFreq, RecoversTheFrequencyAndPhaseOfAPattern) {
  PINPOINT_REQUIRE_DEVICE();
  const double k0 = 1.3, p0 = 0.9;
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> position(0, 100);
  std::vector<Vector2f> pts(4000);
  for (Vector2f& p : pts) {
    const double t = position(rng);
    // The mean runs from 20 to 180 and so stays positive, as the Poisson distribution requires.
    std::poisson_distribution<int> photons(100 * (1 + 0.8 * std::sin(k0 * t - p0)));
    p = {{float(t), float(photons(rng))}};
  }
  std::vector<float> freqs, phases;
  // Steps of 0.003 from 1.0 to 1.6, with k0 = 1.3 at index 100. The 90 phases are 0.0698 apart,
  // and the closest to p0 = 0.9 is index 13, at 0.908.
  for (int i = 0; i <= 200; ++i) freqs.push_back(float(1.0 + 0.003 * i));
  for (int i = 0; i < 90; ++i) phases.push_back(float(2 * kPi * i / 90));
  std::vector<float> out(freqs.size() * phases.size());
  SilmCorrelatePhaseAndFreq(pts.data(), int(pts.size()), freqs.data(), int(freqs.size()),
                            phases.data(), int(phases.size()), out.data());
  // Finds the largest entry of the flat 201 x 90 table; dividing its index by the number of phases
  // gives the frequency, the remainder the phase.
  size_t best = 0;
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i] > out[best]) best = i;
  // Both tolerances are one grid step, so the peak may land on a neighbour of the closest grid
  // point.
  EXPECT_NEAR(freqs[best / phases.size()], k0, 0.003);
  EXPECT_NEAR(phases[best % phases.size()], p0, 2 * kPi / 90);
}

// The point DFT of a pattern along a 2D direction peaks at the pattern's wave-vector.
TEST(SilmDFT2DPoints, PeaksAtThePatternsWaveVector) {
  PINPOINT_REQUIRE_DEVICE();
  const double kx = 0.6, ky = -0.8;
  std::mt19937 rng(23);
  std::uniform_real_distribution<double> position(0, 80);
  std::vector<Vector3f> points(3000);
  for (Vector3f& p : points) {
    const double x = position(rng), y = position(rng);
    std::poisson_distribution<int> photons(200 * (1 + 0.7 * std::cos(kx * x + ky * y)));
    p = {{float(x), float(y), float(photons(rng))}};
  }
  // A 41 x 41 grid reaching 0.2 to each side of the true wave-vector. It must stay away from (0,
  // 0), where the plain sum of the weights would outdo the pattern's peak.
  std::vector<Vector2f> k;
  for (int i = -20; i <= 20; ++i)
    for (int j = -20; j <= 20; ++j) k.push_back({{float(kx + 0.01 * i), float(ky + 0.01 * j)}});
  std::vector<Vector2f> out(k.size());
  SilmDFT2DPoints(points.data(), int(points.size()), k.data(), int(k.size()), out.data(), false);
  size_t best = 0;
  // Squared magnitude, so the peak does not depend on the phase of the pattern.
  auto power = [&](size_t j) { return out[j][0] * out[j][0] + out[j][1] * out[j][1]; };
  for (size_t j = 1; j < k.size(); ++j)
    if (power(j) > power(best)) best = j;
  EXPECT_NEAR(k[best][0], kx, 0.01);
  EXPECT_NEAR(k[best][1], ky, 0.01);
}

// histograms holds one row of bins per angle, shifts one offset per angle.
struct Projection {
  std::vector<float> histograms, shifts;
};

Projection Project(const std::vector<Vector3f>& points, int bins, float scale,
                   const std::vector<float>& angles) {
  // No bin count or shift expected in these tests is -1, so an element left unwritten fails.
  Projection p{std::vector<float>(angles.size() * bins, -1), std::vector<float>(angles.size(), -1)};
  SilmProjectPointData(points.data(), int(points.size()), bins, scale, int(angles.size()),
                       angles.data(), p.histograms.data(), p.shifts.data());
  return p;
}

// Each projection equals the mean projection, so the points land on the centre whatever the angle
// or scale. The bin is bins / 2 in integer division, 3 of 7, 4 of 8 and 0 of 1, and collects 5 *
// 1.5 = 7.5.
TEST(SilmProjectPointData, PointsAtOnePositionFallIntoTheCentreBin) {
  const std::vector<Vector3f> points(5, Vector3f{{3.5f, -2.0f, 1.5f}});
  for (int bins : {7, 8, 1}) {
    const Projection p = Project(points, bins, 2.0f, {0.0f, 1.0f, float(kPi / 2)});
    for (int a = 0; a < 3; ++a)
      for (int i = 0; i < bins; ++i)
        EXPECT_FLOAT_EQ(p.histograms[a * bins + i], i == bins / 2 ? 7.5f : 0.0f)
            << bins << " bins, direction " << a << ", bin " << i;
  }
}

// The unequal weights show that the mean ignores them: (0 + 2 + 4) / 3 = 2, where a weighted mean
// would be about 3.78.
TEST(SilmProjectPointData, BinsAndShiftsOfADirection) {
  // Angle 0 projects onto x only; the mean x is 2, so the offset is bins / 2 - 2 * scale.
  const std::vector<Vector3f> points = {{{0, 9, 1}}, {{2, -4, 10}}, {{4, 100, 100}}};
  const Projection p = Project(points, 10, 1.0f, {0.0f});
  EXPECT_FLOAT_EQ(p.shifts[0], 3.0f);
  // Adding the shift 3 and a half puts x = 0, 2, 4 at 3.5, 5.5, 7.5, which truncate to bins 3, 5
  // and 7.
  const std::vector<float> expected = {0, 0, 0, 1, 0, 10, 0, 100, 0, 0};
  EXPECT_EQ(p.histograms, expected);
  // Angle pi/2 projects onto y: projections 9, -4, 100, mean 35; with scale 0.05 the offset is
  // 5 - 1.75 = 3.25 and positions 0.45 + 3.75 = 4.2 -> 4, -0.2 + 3.75 = 3.55 -> 3, 5 + 3.75 -> 8.
  const Projection q = Project(points, 10, 0.05f, {float(kPi / 2)});
  // Not exact, because the cosine of float(pi / 2) lets a trace of x into the projection.
  EXPECT_NEAR(q.shifts[0], 3.25f, 1e-5);
  const std::vector<float> expectedY = {0, 0, 0, 10, 1, 0, 0, 0, 100, 0};
  EXPECT_EQ(q.histograms, expectedY);
}

// Conversion to an integer bin truncates towards zero, so positions above -1 still count as bin 0;
// rounding down would lose them.
TEST(SilmProjectPointData, ValuesJustBelowZeroFallIntoTheFirstBinAndOutsideAreDropped) {
  // Mean 0 with 4 bins: offset 2. Positions x + 2.5: -2.9 -> -0.4 (bin 0), -5 -> dropped,
  // 1.4 -> 3.9 (bin 3), 3.5 -> 6 (dropped).
  const std::vector<Vector3f> points = {{{-2.9f, 0, 1}}, {{-5, 0, 2}}, {{1.4f, 0, 4}},
                                        {{6.5f, 0, 8}}};
  const Projection p = Project(points, 4, 1.0f, {0.0f});
  EXPECT_FLOAT_EQ(p.shifts[0], 2.0f);
  // The last point lies at 6.5 + 2.5 = 9, beyond bin 3, so its weight 8 is missing, as is the 2 of
  // the point at -2.5. Both still count in the mean.
  const std::vector<float> expected = {1, 0, 0, 4};
  EXPECT_EQ(p.histograms, expected);
}

// With no points the mean counts as 0 instead of 0 / 0, leaving the shift at 9 / 2 = 4 in integer
// division. The histograms must still be overwritten with zeros.
TEST(SilmProjectPointData, NoPointsGiveEmptyHistogramsCentredShifts) {
  const Projection p = Project({}, 9, 1.0f, {0.0f, 2.0f});
  EXPECT_EQ(p.histograms, std::vector<float>(18, 0.0f));
  EXPECT_EQ(p.shifts, std::vector<float>(2, 4.0f));
}

// Direct circular correlation (or convolution) energies, in double precision, scaled as the
// FFT path scales them: sum_n (c[n] / length^2)^2.
double DirectEnergy(const float* a, const float* b, int length, bool convolve) {
  double energy = 0;
  for (int n = 0; n < length; ++n) {
    // The correlation or convolution value at circular offset n.
    double c = 0;
    // Adding length before the remainder keeps the convolution index from going negative: length
    // 12, n = 2, m = 5 gives 9.
    for (int m = 0; m < length; ++m)
      c += double(a[m]) * b[convolve ? (n - m + length) % length : (m + n) % length];
    // Scales before squaring, so for length 12 each c is divided by 144 and the energy by 144
    // squared.
    energy += std::pow(c / (double(length) * length), 2);
  }
  return energy;
}

TEST(SilmSignalCorrelation, EnergiesOfCorrelationAndConvolution) {
  PINPOINT_REQUIRE_DEVICE();
  // A single sample, an even composite length and an odd prime one.
  for (int length : {1, 12, 17}) {
    const int countA = 3, countB = 4;
    // Braces are needed: with parentheses this line would declare a function taking an unsigned
    // named length.
    std::mt19937 rng{unsigned(length)};
    std::uniform_real_distribution<float> sample(-1, 2);
    std::vector<float> a(countA * length), b(countB * length);
    for (float& v : a) v = sample(rng);
    for (float& v : b) v = sample(rng);
    // An energy is a sum of squares, so -1 can only mean that the pair was not written.
    std::vector<float> correlation(countA * countB, -1), convolution(countA * countB, -1);
    SilmSignalCorrelation(a.data(), countA, b.data(), countB, length, correlation.data(), false);
    SilmSignalCorrelation(a.data(), countA, b.data(), countB, length, convolution.data(), true);
    for (int g = 0; g < countA; ++g)
      for (int h = 0; h < countB; ++h) {
        const float* ag = &a[g * length];
        const float* bh = &b[h * length];
        const double expected = DirectEnergy(ag, bh, length, false);
        // Relative tolerance with a small absolute floor, which keeps the check meaningful if an
        // energy is close to zero.
        EXPECT_NEAR(correlation[g * countB + h], expected, 1e-5 * expected + 1e-9)
            << "length " << length << " pair " << g << ", " << h;
        EXPECT_NEAR(convolution[g * countB + h], DirectEnergy(ag, bh, length, true),
                    1e-5 * expected + 1e-9)
            << "length " << length << " pair " << g << ", " << h;
        // For real signals both energies are the same (|conj(FA)| = |FA|).
        EXPECT_NEAR(convolution[g * countB + h], correlation[g * countB + h],
                    1e-5 * expected + 1e-9);
      }
  }
}

// Zero counts do nothing on every path; negative counts and missing arrays fail before writing.
TEST(PatternAnalysis, ZeroCountsDoNothingAndBadArgumentsFail) {
  PINPOINT_REQUIRE_DEVICE();
  // One buffer serves as input and output of the calls below, so comparing it with its copy
  // reveals a write through any of the pointers.
  std::vector<float> buffer(64, 5.0f);
  float* out = buffer.data();
  const float* in = buffer.data();
  // Views the floats as packed vectors; this relies on Vector<float, N> being N consecutive
  // floats.
  auto v2 = reinterpret_cast<const Vector2f*>(in);
  auto v3 = reinterpret_cast<const Vector3f*>(in);
  auto out2 = reinterpret_cast<Vector2f*>(out);
  std::vector<float> before = buffer;
  EXPECT_NO_THROW(SilmDFT2DPoints(v3, 4, v2, 0, out2, true));
  // Null arrays are accepted where the counts say nothing is read or written.
  EXPECT_NO_THROW(SilmDFT2DPoints(nullptr, 0, v2, 0, nullptr, false));
  EXPECT_NO_THROW(SilmCorrelatePhaseAndFreq(v2, 4, in, 0, in, 3, out));
  EXPECT_NO_THROW(SilmCorrelatePhaseAndFreq(v2, 4, in, 3, in, 0, out));
  EXPECT_NO_THROW(SilmProjectPointData(v3, 4, 8, 1.0f, 0, in, out, out));
  // Sets countA, countB and length to zero in turn, with the other two valid.
  for (int zero = 0; zero < 3; ++zero)
    EXPECT_NO_THROW(SilmSignalCorrelation(in, zero == 0 ? 0 : 2, in, zero == 1 ? 0 : 2,
                                          zero == 2 ? 0 : 4, out, false));
  EXPECT_EQ(buffer, before);

  // One bad argument per call, the rest valid, so each exception can be traced to that argument.
  // The DFT is tried with a negative count on both paths.
  EXPECT_THROW(SilmDFT2DPoints(v3, -1, v2, 2, out2, false), std::invalid_argument);
  EXPECT_THROW(SilmDFT2DPoints(v3, 2, v2, -1, out2, true), std::invalid_argument);
  EXPECT_THROW(SilmDFT2DPoints(nullptr, 2, v2, 2, out2, false), std::invalid_argument);
  EXPECT_THROW(SilmDFT2DPoints(v3, 2, v2, 2, nullptr, false), std::invalid_argument);
  EXPECT_THROW(SilmCorrelatePhaseAndFreq(v2, -1, in, 2, in, 2, out), std::invalid_argument);
  EXPECT_THROW(SilmCorrelatePhaseAndFreq(v2, 2, in, -2, in, 2, out), std::invalid_argument);
  EXPECT_THROW(SilmCorrelatePhaseAndFreq(v2, 2, nullptr, 2, in, 2, out), std::invalid_argument);
  EXPECT_THROW(SilmProjectPointData(v3, -1, 8, 1.0f, 2, in, out, out), std::invalid_argument);
  EXPECT_THROW(SilmProjectPointData(v3, 2, -8, 1.0f, 2, in, out, out), std::invalid_argument);
  EXPECT_THROW(SilmProjectPointData(v3, 2, 8, 1.0f, 2, in, nullptr, out), std::invalid_argument);
  EXPECT_THROW(SilmSignalCorrelation(in, -1, in, 2, 4, out, false), std::invalid_argument);
  EXPECT_THROW(SilmSignalCorrelation(in, 2, in, 2, -4, out, false), std::invalid_argument);
  EXPECT_THROW(SilmSignalCorrelation(in, 2, nullptr, 2, 4, out, false), std::invalid_argument);
  // Still the original contents, so the refused calls threw before storing anything.
  EXPECT_EQ(buffer, before);
}

}  // namespace
}  // namespace pinpoint
