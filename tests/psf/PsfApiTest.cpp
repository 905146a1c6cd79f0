// The PSF objects through the C interface: sizes and formats, buffer layouts, the per-spot
// constant, null handles and buffers, empty batches and concurrent callers.

#include "PsfTestSupport.h"

#include "psf/FFTPupilParams.h"
#include "psf/Gauss2DModel.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace pinpoint {
namespace {

using testing::TypicalCalibration;

// Drives the PSF objects through the exported functions, with a table of four Gaussian PSFs on the
// host path that most tests loop over. A unique_ptr with its own deleter owns each handle, so it
// is released even when an ASSERT leaves the test early. Output buffers are usually filled with a
// sentinel first, which shows both what a call wrote and what it left alone. Failures are read
// from the library's last error message, which the fixture clears before each test and the tests
// clear again between expected errors.
struct PSFDeleter {
  void operator()(PSF* psf) const { PSF_Delete(psf); }
};
using PSFHandle = std::unique_ptr<PSF, PSFDeleter>;

// Compared exactly, which works because it is only stored and never computed with.
constexpr float kSentinel = -777.0f;

// The create member is a plain function pointer, so the lambdas in the table cannot capture; they
// reach kCalib because it is at namespace scope. The theta vector must hold thetaSize values in
// the order that format names.
struct PSFCase {
  const char* name;
  PSFHandle (*create)(int roisize);
  const char* format;
  int thetaSize;
  int numConstants;
  std::vector<float> theta;  // one plausible spot for roisize 9
};

const Gauss3D_Calibration kCalib = TypicalCalibration();

// XYI takes its background as a per-spot constant, so it has three parameters and one constant,
// while the others fit the background and take none.
std::vector<PSFCase> Cases() {
  return {
      {"XYI", [](int r) { return PSFHandle(Gauss_CreatePSF_XYI(r, 1.3f, false)); }, "x,y,I", 3, 1,
       {4.2f, 3.9f, 900.0f}},
      {"XYIBg", [](int r) { return PSFHandle(Gauss_CreatePSF_XYIBg(r, 1.3f, false)); },
       "x,y,I,bg", 4, 0, {4.2f, 3.9f, 900.0f, 4.0f}},
      {"XYZIBg", [](int r) { return PSFHandle(Gauss_CreatePSF_XYZIBg(r, &kCalib, false)); },
       "x,y,z,I,bg", 5, 0, {4.2f, 3.9f, 0.1f, 900.0f, 4.0f}},
      {"XYIBgSigma", [](int r) { return PSFHandle(Gauss_CreatePSF_XYIBgSigmaFit(r, 1.3f, false)); },
       "x,y,I,bg,sigma", 5, 0, {4.2f, 3.9f, 900.0f, 4.0f, 1.6f}},
  };
}

class PsfApi : public ::testing::Test {
 protected:
  void SetUp() override { ClearLastError(); }
};

TEST_F(PsfApi, SizesAndFormats) {
  for (const PSFCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    for (int roisize : {7, 12}) {
      PSFHandle psf = c.create(roisize);
      ASSERT_TRUE(psf);
      EXPECT_STREQ(PSF_ThetaFormat(psf.get()), c.format);
      EXPECT_EQ(PSF_ThetaSize(psf.get()), c.thetaSize);
      EXPECT_EQ(PSF_NumConstants(psf.get()), c.numConstants);
      EXPECT_EQ(PSF_SampleIndexDims(psf.get()), 2);
      // The samples are the pixels of a square ROI, 144 of them for roisize 12.
      EXPECT_EQ(PSF_SampleCount(psf.get()), roisize * roisize);
    }
  }
  EXPECT_STREQ(GetLastErrorMessage(), "");
}

// Two spots with different parameters land in their own blocks of every output, in the documented
// layouts, and agree with each other: deriv/ev of Derivatives, ev of ExpectedValue, and the fits.
TEST_F(PsfApi, SpotBlocksAndLayouts) {
  for (const PSFCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    PSFHandle psf = c.create(9);
    const int K = c.thetaSize, S = 81;
    std::vector<float> theta = c.theta;
    theta.insert(theta.end(), c.theta.begin(), c.theta.end());
    theta[K + 0] -= 0.7f;  // second spot: moved in x and brighter
    theta[K + K - (c.numConstants ? 1 : 2)] *= 1.5f;
    // Every PSF gets this array, also those without constants, and no error is expected for the
    // surplus argument.
    const std::vector<float> constants(2, 3.0f);

    std::vector<float> ev(2 * S, kSentinel), ev2(2 * S, kSentinel), deriv(2 * K * S, kSentinel);
    PSF_ComputeExpectedValue(psf.get(), 2, theta.data(), constants.data(), nullptr, ev.data());
    PSF_ComputeDerivatives(psf.get(), 2, theta.data(), constants.data(), nullptr, deriv.data(),
                           ev2.data());
    // Exact equality: the expected values must not depend on which of the two exports computed
    // them.
    EXPECT_EQ(ev, ev2);
    for (float v : deriv) ASSERT_NE(v, kSentinel);
    // The x derivative of spot s is image (s*K + 0): it matches a finite difference of ev in x.
    for (int s = 0; s < 2; ++s) {
      std::vector<float> shifted = theta;
      // Only spot s moves, by a hundredth of a pixel, so the difference quotient below is that
      // spot's x derivative.
      shifted[s * K] += 1e-2f;
      std::vector<float> evShifted(2 * S);
      PSF_ComputeExpectedValue(psf.get(), 2, shifted.data(), constants.data(), nullptr,
                               evShifted.data());
      for (int p = 0; p < S; ++p) {
        const float fd = (evShifted[s * S + p] - ev[s * S + p]) / 1e-2f;
        // The derivatives are ordered by spot, then parameter, then pixel: with K = 4, the x image
        // of spot 1 starts at (1 * 4 + 0) * 81 = 324. The tolerance of 2 % plus 0.05 leaves room
        // for the error of a one-sided difference and for float rounding.
        ASSERT_NEAR(deriv[(s * K + 0) * S + p], fd, 0.02f * std::abs(fd) + 0.05f)
            << "spot " << s << " pixel " << p;
      }
    }
    // Fitting the exact images from the truth recovers each spot's own parameters.
    std::vector<float> fitted(2 * K, kSentinel);
    std::vector<int> iterations(2, -1);
    // The images carry no noise, so the truth is already the best fit and the iterations must not
    // drift away from it.
    PSF_ComputeMLE(psf.get(), 2, ev.data(), constants.data(), nullptr, theta.data(), fitted.data(),
                   iterations.data(), 20, 0.1f, nullptr, 0);
    // Relative plus absolute, so that small parameters keep some slack: an intensity of 900 may be
    // off by about 9, a z of 0.1 by 0.002.
    for (int i = 0; i < 2 * K; ++i) EXPECT_NEAR(fitted[i], theta[i], 1e-2f * std::abs(theta[i]) + 1e-3f);
    std::vector<float> fisher(2 * K * K, kSentinel);
    PSF_ComputeFisherMatrix(psf.get(), 2, theta.data(), constants.data(), nullptr, fisher.data());
    for (int s = 0; s < 2; ++s)
      for (int i = 0; i < K; ++i) {
        EXPECT_GT(fisher[s * K * K + i * K + i], 0.0f);
        // Symmetry is exact, so both triangles must hold the same values and not two separately
        // rounded sums.
        for (int j = 0; j < K; ++j)
          EXPECT_EQ(fisher[s * K * K + i * K + j], fisher[s * K * K + j * K + i]);
      }
    EXPECT_STREQ(GetLastErrorMessage(), "");
  }
}

TEST_F(PsfApi, XYIConstantRaisesEveryPixel) {
  PSFHandle psf(Gauss_CreatePSF_XYI(9, 1.3f, false));
  // The two spots are identical, so their images differ only by the constants, and 9.5 - 2 = 7.5
  // must appear in every pixel.
  const std::vector<float> theta = {4.0f, 4.5f, 1000.0f, 4.0f, 4.5f, 1000.0f};
  const std::vector<float> constants = {2.0f, 9.5f};
  std::vector<float> ev(2 * 81);
  PSF_ComputeExpectedValue(psf.get(), 2, theta.data(), constants.data(), nullptr, ev.data());
  for (int p = 0; p < 81; ++p) EXPECT_NEAR(ev[81 + p] - ev[p], 7.5f, 1e-4f) << "pixel " << p;
}

TEST_F(PsfApi, MLEWithoutIterationsReturnsTheStart) {
  for (const PSFCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    PSFHandle psf = c.create(9);
    const std::vector<float> sample(81, 5.0f), constants(1, 1.0f);
    std::vector<float> theta(c.thetaSize, kSentinel), trace(3 * c.thetaSize, kSentinel);
    int iterations = -1;
    PSF_ComputeMLE(psf.get(), 1, sample.data(), constants.data(), nullptr, c.theta.data(),
                   theta.data(), &iterations, 0, 0.1f, trace.data(), 3);
    // Exact equality, since a start inside the model's limits must come back without any rounding
    // or adjustment.
    EXPECT_EQ(theta, c.theta);
    EXPECT_EQ(iterations, 0);
    // With no iterations not even the start is traced, although a fit that iterates puts it in row
    // 0.
    for (float v : trace) EXPECT_EQ(v, kSentinel);
  }
}

// The trace rows the fit does not reach keep the caller's values; the fit without a start uses
// the model's initial estimate.
TEST_F(PsfApi, MLETraceAndInitialEstimate) {
  PSFHandle psf(Gauss_CreatePSF_XYIBg(9, 1.3f, false));
  std::mt19937 rng(3);
  const Gauss2D_Model_XYIBg<float> model{1.3f, 9};
  const std::vector<float> sample =
      testing::PoissonSample(testing::ExpectedImage(model, {{4.4f, 3.6f, 1200.0f, 6.0f}}), rng);
  // More rows than the 40 allowed iterations need, so the trace cannot be cut short by its buffer.
  const int traceBufLen = 50;
  std::vector<float> theta(4), trace(traceBufLen * 4, kSentinel);
  int iterations = -1;
  PSF_ComputeMLE(psf.get(), 1, sample.data(), nullptr, nullptr, nullptr, theta.data(), &iterations,
                 40, 0.1f, trace.data(), traceBufLen);
  ASSERT_GT(iterations, 0);
  // Stopping before the limit means the fit ended by itself. It also keeps the row indices below
  // inside the buffer.
  ASSERT_LT(iterations, 40);
  const Vector<float, 4> start = model.ComputeInitialEstimate(sample.data());
  // Row 0 is the start itself, before any step.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(trace[k], start[k]);
  for (int i = 0; i <= iterations; ++i) EXPECT_NE(trace[i * 4], kSentinel) << "row " << i;
  // A fit of n iterations fills n + 1 rows. After 7 iterations rows 0 to 7 are written, and
  // elements from 8 * 4 = 32 on must still hold the sentinel.
  for (size_t i = size_t(iterations + 1) * 4; i < trace.size(); ++i) ASSERT_EQ(trace[i], kSentinel);
  EXPECT_NEAR(theta[0], 4.4f, 0.2f);
  EXPECT_NEAR(theta[1], 3.6f, 0.2f);
}

TEST_F(PsfApi, EmptyBatchWritesNothing) {
  for (const PSFCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    PSFHandle psf = c.create(9);
    // One buffer serves as sample, trace and every output, so a write by any of the calls shows up
    // in a single check.
    std::vector<float> out(500, kSentinel);
    std::vector<int> iterations(4, -1);
    PSF_ComputeExpectedValue(psf.get(), 0, c.theta.data(), nullptr, nullptr, out.data());
    // The constants are null even for XYI, which needs one per spot: with no spots that must not
    // count as an error.
    PSF_ComputeDerivatives(psf.get(), 0, c.theta.data(), nullptr, nullptr, out.data(), out.data());
    PSF_ComputeFisherMatrix(psf.get(), 0, c.theta.data(), nullptr, nullptr, out.data());
    PSF_ComputeMLE(psf.get(), 0, out.data(), nullptr, nullptr, nullptr, out.data(),
                   iterations.data(), 10, 0.1f, out.data(), 4);
    for (float v : out) ASSERT_EQ(v, kSentinel);
    for (int v : iterations) ASSERT_EQ(v, -1);
    EXPECT_STREQ(GetLastErrorMessage(), "");
  }
}

TEST_F(PsfApi, NullHandleIsAnErrorNotACrash) {
  // Queries have no status to return, so the string query answers null and the integer ones answer
  // -1, a value no real size can take.
  EXPECT_EQ(PSF_ThetaFormat(nullptr), nullptr);
  EXPECT_STREQ(GetLastErrorMessage(), "null PSF handle");
  ClearLastError();
  EXPECT_EQ(PSF_ThetaSize(nullptr), -1);
  EXPECT_EQ(PSF_SampleCount(nullptr), -1);
  EXPECT_EQ(PSF_SampleIndexDims(nullptr), -1);
  EXPECT_EQ(PSF_NumConstants(nullptr), -1);
  EXPECT_STREQ(GetLastErrorMessage(), "null PSF handle");
  ClearLastError();
  float buffer[16] = {};
  PSF_ComputeExpectedValue(nullptr, 1, buffer, nullptr, nullptr, buffer);
  EXPECT_STREQ(GetLastErrorMessage(), "null PSF handle");
  ClearLastError();
  PSF_ComputeMLE(nullptr, 1, buffer, nullptr, nullptr, nullptr, buffer, nullptr, 5, 0.1f, nullptr, 0);
  EXPECT_STREQ(GetLastErrorMessage(), "null PSF handle");
  ClearLastError();
  // Deleting null is allowed and leaves no error, unlike the other calls here.
  PSF_Delete(nullptr);
  EXPECT_STREQ(GetLastErrorMessage(), "");
}

TEST_F(PsfApi, MissingBuffersAreErrors) {
  PSFHandle xyi(Gauss_CreatePSF_XYI(9, 1.3f, false));
  // Also passed as the constants array in later calls: XYI reads one constant for the single spot,
  // so the first element serves.
  const float theta[3] = {4, 4, 100};
  std::vector<float> ev(81, kSentinel);
  PSF_ComputeExpectedValue(xyi.get(), 1, theta, nullptr, nullptr, ev.data());
  EXPECT_STREQ(GetLastErrorMessage(), "constants is null");
  // The arguments are checked before the output is touched.
  for (float v : ev) EXPECT_EQ(v, kSentinel);
  // The constants are given here so that the missing sample is what gets reported.
  PSF_ComputeMLE(xyi.get(), 1, nullptr, theta, nullptr, nullptr, ev.data(), nullptr, 5, 0.1f,
                 nullptr, 0);
  EXPECT_STREQ(GetLastErrorMessage(), "sample is null");
  PSF_ComputeDerivatives(xyi.get(), 1, theta, theta, nullptr, nullptr, ev.data());
  EXPECT_STREQ(GetLastErrorMessage(), "deriv is null");
  ClearLastError();
  // ev is optional in Derivatives.
  std::vector<float> deriv(3 * 81, kSentinel);
  PSF_ComputeDerivatives(xyi.get(), 1, theta, theta, nullptr, deriv.data(), nullptr);
  EXPECT_STREQ(GetLastErrorMessage(), "");
  EXPECT_NE(deriv[0], kSentinel);

  EXPECT_EQ(Gauss_CreatePSF_XYZIBg(9, nullptr, false), nullptr);
  EXPECT_STREQ(GetLastErrorMessage(), "calibration is null");
}

// A ROI without pixels, or one with more pixels than an int counts (46341^2 > 2^31 - 1), gets no
// PSF, on either path; the largest countable one does.
TEST_F(PsfApi, FactoriesRefuseUncountableRoiSizes) {
  struct Refused {
    int roisize;
    const char* message;
  };
  // The refused sizes lie on both sides of the valid range. 46341 squared is 2147488281, just
  // above the int maximum, while 46340 squared is 2147395600 and still fits. The largest int
  // checks that the product is not computed in int, where it would overflow before the comparison.
  const Refused refused[] = {
      {0, "roisize must be at least 1, not 0"},
      {-7, "roisize must be at least 1, not -7"},
      {46341, "sample shape 46341 x 46341: more than 2147483647 samples"},
      {2147483647, "sample shape 2147483647 x 2147483647: more than 2147483647 samples"},
  };
  using Factory = PSF* (*)(int roisize, bool cuda);
  // Wraps the factories in one signature, since they differ in taking a width or a calibration.
  const Factory factories[] = {
      [](int r, bool cuda) { return Gauss_CreatePSF_XYI(r, 1.3f, cuda); },
      [](int r, bool cuda) { return Gauss_CreatePSF_XYIBg(r, 1.3f, cuda); },
      [](int r, bool cuda) { return Gauss_CreatePSF_XYZIBg(r, &kCalib, cuda); },
      [](int r, bool cuda) { return Gauss_CreatePSF_XYIBgSigmaFit(r, 1.3f, cuda); },
  };
  for (const Factory create : factories)
    for (bool cuda : {false, true}) {
      for (const Refused& r : refused) {
        SCOPED_TRACE(::testing::Message() << "roisize " << r.roisize << (cuda ? " cuda" : ""));
        ClearLastError();
        EXPECT_EQ(create(r.roisize, cuda), nullptr);
        EXPECT_STREQ(GetLastErrorMessage(), r.message);
      }
      ClearLastError();
      // Only the handle is created and its count read; computing even one image of this size would
      // need over 8 GB of floats. The cuda handle is expected too, without asking whether a device
      // is present.
      PSFHandle largest(create(46340, cuda));
      ASSERT_NE(largest, nullptr) << GetLastErrorMessage();
      EXPECT_EQ(PSF_SampleCount(largest.get()), 46340 * 46340);
    }
}

// The free-width fit's initial width must lie in its width range [0.3, roisize / 2].
TEST_F(PsfApi, FreeWidthFactoryRefusesInitialWidthsOutsideTheRange) {
  // NaN fails every ordered comparison, so a check written as "below the minimum or above the
  // maximum" would let it through; the range test has to demand that the value lies inside.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    int roisize;
    float initialSigma;
    const char* message;  // null: accepted
  };
  // Both ends of the range are accepted. The upper one is a real half, 4.5 for roisize 9, where
  // integer division would give 4 and refuse the second case.
  const Case cases[] = {
      {9, 0.3f, nullptr},
      {9, 4.5f, nullptr},
      {4, 2.0f, nullptr},
      {9, 0.29f, "initialSigma must lie in [0.3, roisize / 2 = 4.5], not 0.29"},
      {9, 4.51f, "initialSigma must lie in [0.3, roisize / 2 = 4.5], not 4.51"},
      {4, 2.1f, "initialSigma must lie in [0.3, roisize / 2 = 2], not 2.1"},
      {9, 0.0f, "initialSigma must lie in [0.3, roisize / 2 = 4.5], not 0"},
      {9, -1.3f, "initialSigma must lie in [0.3, roisize / 2 = 4.5], not -1.3"},
      {9, nan, "initialSigma must lie in [0.3, roisize / 2 = 4.5], not nan"},
      {9, inf, "initialSigma must lie in [0.3, roisize / 2 = 4.5], not inf"},
  };
  for (const Case& c : cases)
    for (bool cuda : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "roisize " << c.roisize << " initialSigma "
                                        << c.initialSigma << (cuda ? " cuda" : ""));
      ClearLastError();
      PSFHandle psf(Gauss_CreatePSF_XYIBgSigmaFit(c.roisize, c.initialSigma, cuda));
      if (c.message) {
        EXPECT_EQ(psf, nullptr);
        // The whole text is compared, including how the numbers are printed: 2 and not 2.0, nan
        // and inf in lower case.
        EXPECT_STREQ(GetLastErrorMessage(), c.message);
      } else {
        EXPECT_NE(psf, nullptr);
        EXPECT_STREQ(GetLastErrorMessage(), "");
      }
    }
}

// Without a start, the free-width fit begins at the PSF's initial width: with no iterations that
// is the width it returns.
TEST_F(PsfApi, FreeWidthFitStartsAtTheInitialWidth) {
  const float theta[5] = {4.2f, 3.9f, 900.0f, 4.0f, 1.6f};
  // One start lies below the true width of 1.6 and one above it, so the fit has to approach from
  // both sides.
  for (float initialSigma : {1.1f, 2.4f}) {
    PSFHandle psf(Gauss_CreatePSF_XYIBgSigmaFit(9, initialSigma, false));
    std::vector<float> sample(81);
    PSF_ComputeExpectedValue(psf.get(), 1, theta, nullptr, nullptr, sample.data());
    float start[5], fitted[5];
    // The iterations pointer is null here, as this output is optional.
    PSF_ComputeMLE(psf.get(), 1, sample.data(), nullptr, nullptr, nullptr, start, nullptr, 0, 0.1f,
                   nullptr, 0);
    // Exact, because the width is passed through and not estimated from the sample.
    EXPECT_EQ(start[4], initialSigma);
    PSF_ComputeMLE(psf.get(), 1, sample.data(), nullptr, nullptr, nullptr, fitted, nullptr, 50,
                   0.1f, nullptr, 0);
    // The sample has no noise, so the tolerance only has to cover where the iteration stops and
    // float rounding.
    EXPECT_NEAR(fitted[4], 1.6f, 1e-3f) << "the exact image's width";
  }
}

TEST_F(PsfApi, CalibrationIsCopied) {
  Gauss3D_Calibration calib = TypicalCalibration();
  PSFHandle psf(Gauss_CreatePSF_XYZIBg(9, &calib, false));
  const float theta[5] = {4.2f, 3.9f, 0.1f, 900.0f, 4.0f};
  std::vector<float> before(81), after(81);
  PSF_ComputeExpectedValue(psf.get(), 1, theta, nullptr, nullptr, before.data());
  // Changes the caller's struct after the PSF exists. If the PSF kept a pointer to it, the second
  // image would come out wider in x.
  calib.x.sigma0 = 3.0f;
  PSF_ComputeExpectedValue(psf.get(), 1, theta, nullptr, nullptr, after.data());
  EXPECT_EQ(before, after);
}

TEST_F(PsfApi, UnofferedPSFsAreNull) {
  // Takes no arguments and is a different export from Gauss_CreatePSF_XYIBgSigmaFit, which does
  // create a PSF.
  EXPECT_EQ(Gauss_CreatePSF_XYIBgSigma(), nullptr);
  // Only a key word is required, so the rest of the message may be reworded without breaking the
  // test.
  EXPECT_NE(std::string(GetLastErrorMessage()).find("sigma"), std::string::npos);
  ClearLastError();
  EXPECT_EQ(FFTPupilPSF_Create(), nullptr);
  EXPECT_NE(std::string(GetLastErrorMessage()).find("pupil"), std::string::npos);
  // The null result can go straight into PSF_Delete, so a caller need not test it first.
  PSF_Delete(Gauss_CreatePSF_XYIBgSigma());
  PSF_DrawSpots();
  const FFTPupil_Params params(1, 2, 3, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4);
  EXPECT_EQ(params.ToString(), "");
  EXPECT_EQ(FFTPupil_Params().ToString(), "");
}

// One PSF serves several threads at once; each call gets the results it would get alone.
TEST_F(PsfApi, ConcurrentCallersOnOnePSF) {
  PSFHandle psf(Gauss_CreatePSF_XYZIBg(9, &kCalib, false));
  constexpr int kThreads = 4, kSpots = 64;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> offset(-1.0f, 1.0f);
  std::vector<float> theta;
  // The spots differ in position and depth, x and y within a pixel of the centre and z within 0.2
  // of zero, so results mixed up between spots or threads would show.
  for (int s = 0; s < kSpots; ++s)
    theta.insert(theta.end(), {4 + offset(rng), 4 + offset(rng), 0.2f * offset(rng), 1500, 5});
  std::vector<float> samples(kSpots * 81);
  PSF_ComputeExpectedValue(psf.get(), kSpots, theta.data(), nullptr, nullptr, samples.data());
  samples = testing::PoissonSample(samples, rng);

  // Shares only the PSF and the samples, which it does not modify; the output buffers are local to
  // each call.
  auto fit = [&] {
    std::vector<float> out(kSpots * 5);
    std::vector<int> iterations(kSpots);
    PSF_ComputeMLE(psf.get(), kSpots, samples.data(), nullptr, nullptr, nullptr, out.data(),
                   iterations.data(), 30, 0.1f, nullptr, 0);
    // Appends the iteration counts as floats so that one vector comparison covers both outputs.
    // Counts up to 30 are exact in a float.
    out.insert(out.end(), iterations.begin(), iterations.end());
    return out;
  };
  // The reference is computed before any thread starts, so it cannot be affected by them.
  const std::vector<float> alone = fit();
  // Sized up front, so each thread assigns its own element without a lock and nothing is
  // reallocated meanwhile.
  std::vector<std::vector<float>> results(kThreads);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it while the threads run.
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { results[t] = fit(); });
  // All threads must have finished before their results are read, and before the locals they refer
  // to go out of scope.
  for (auto& t : threads) t.join();
  // Bitwise luck is not needed: the same code on the same input must give equal floats, so no
  // tolerance is used.
  for (const auto& r : results) EXPECT_EQ(r, alone);
}

}  // namespace
}  // namespace pinpoint
