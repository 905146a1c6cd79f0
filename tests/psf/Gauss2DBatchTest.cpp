// The Gauss2D batch functions on the host path: start values, iteration and trace rules, the
// drawing ranges, the intensity/background fit and its bounds, and the Fisher matrices.

#include "ApiTestSupport.h"
#include "PsfTestSupport.h"

#include "core/device/Runtime.h"
#include "estimation/Estimator.h"
#include "psf/Gauss2DModel.h"
#include "psf/Gauss2DModelIBg.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace pinpoint {
namespace {

using testing::ExpectedImage;
using testing::GarbageResult;
using testing::PoissonSample;

// These tests call the Gauss2D batch functions through the C interface on small synthetic ROIs and
// compare the outputs with the model code evaluated directly, or with numbers that can be worked
// out by hand. Images come from ExpectedImage, either noise-free or passed through PoissonSample
// with a fixed seed, so a run can be repeated. Output buffers start as a sentinel or as garbage,
// which tells an element that was left alone from one that was written. The last-error message
// outlives the call that set it, so the tests that provoke one clear it before they end.
constexpr float kSentinel = -555.0f;

class Gauss2DBatch : public testing::NoLastErrorTest {};

TEST_F(Gauss2DBatch, NoIterationsReportsTheStartAndItsBounds) {
  const std::vector<float> uniform(64, 2.0f);
  EstimationResult4 result = GarbageResult();
  // Room for two records of four floats, although no iteration will start to fill them.
  std::vector<float> traces(8, kSentinel);
  Gauss2D_ComputeMLE(uniform.data(), &result, 1, nullptr, 1.2f, 8, 0, 0.1f, false, traces.data(), 2);
  // The pixels 0 ... 7 have their middle at 3.5. The image sums to 64 * 2 = 128 and the intensity
  // is 0.9 of that, 115.2; the background is a tenth of the pixel value, 0.2.
  const float expected[4] = {3.5f, 3.5f, 115.2f, 0.2f};
  for (int k = 0; k < 4; ++k) {
    EXPECT_FLOAT_EQ(result.initialValue[k], expected[k]);
    EXPECT_EQ(result.estimate[k], result.initialValue[k]);
  }
  EXPECT_EQ(result.iterations, 0);
  EXPECT_EQ(result.roiPosition[0], 0);
  EXPECT_EQ(result.roiPosition[1], 0);
  EXPECT_EQ(result.score, 0.0f);
  EXPECT_EQ(result.logLikelihood, 0.0f);
  for (float v : traces) EXPECT_EQ(v, kSentinel);

  const Gauss2D_Model_XYIBg<float> model{1.2f, 8};
  const Vector<float, 4> crlb = ComputeCRLB(
      ComputeFisherMatrix(model, {{result.estimate[0], result.estimate[1], result.estimate[2],
                                   result.estimate[3]}}));
  // The bounds belong to the reported estimate, so they are recomputed from it with the same
  // single-precision model and must match exactly.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(result.crlb[k], crlb[k]);
}

// A fit that stops at iteration k reports k iterations; trace records 0 ... k hold the vectors that
// started those iterations, later records keep their contents.
TEST_F(Gauss2DBatch, TraceRecordsUpToTheStoppingIteration) {
  const Gauss2D_Model_XYIBg<float> model{1.3f, 9};
  std::mt19937 rng(9);
  std::vector<float> images;
  for (float x : {3.6f, 4.4f}) {
    // ROIs lie back to back without a header, so spot s starts at float s * 81.
    const std::vector<float> s = PoissonSample(ExpectedImage(model, {{x, 4.1f, 900.0f, 3.0f}}), rng);
    images.insert(images.end(), s.begin(), s.end());
  }
  const int traceBufLen = 30;
  // Ordered by spot, then record, then parameter: 2 * 30 * 4 = 240 floats, with spot 1 starting at
  // float 120.
  std::vector<float> traces(2 * traceBufLen * 4, kSentinel);
  EstimationResult4 results[2];
  Gauss2D_ComputeMLE(images.data(), results, 2, nullptr, 1.3f, 9, 25, 0.1f, false, traces.data(),
                     traceBufLen);
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    const int k = results[s].iterations;
    ASSERT_GE(k, 1);
    // Stopping before the 25 allowed iterations shows that the fit ended by itself. It also keeps
    // record k inside the 30 records and leaves some behind it for the sentinel check: with k = 5,
    // floats 0 ... 23 are written and 24 ... 119 are not.
    ASSERT_LT(k, 25);
    const float* spotTraces = &traces[s * traceBufLen * 4];
    for (int i = 0; i < 4; ++i) EXPECT_EQ(spotTraces[i], results[s].initialValue[i]);
    for (int row = 0; row <= k; ++row) EXPECT_NE(spotTraces[row * 4], kSentinel) << row;
    for (int i = (k + 1) * 4; i < traceBufLen * 4; ++i) ASSERT_EQ(spotTraces[i], kSentinel);
    // The caller's start gives the same fit.
    EstimationResult4 again;
    Gauss2D_ComputeMLE(&images[s * 81], &again, 1, results[s].initialValue, 1.3f, 9, 25, 0.1f,
                       false, nullptr, 0);
    // The struct again is not initialised, so byte equality also requires the call to fill all of
    // it, not just the estimate.
    EXPECT_EQ(0, std::memcmp(&again, &results[s], sizeof again));
  }
}

TEST_F(Gauss2DBatch, DrawRanges) {
  const int W = 30, H = 25;
  std::vector<double> image(W * H, 0.0);
  // A spot is five floats: x (column), y (row), two widths and the intensity.
  const float outside[5] = {-100.0f, 10.0f, 1.0f, 1.0f, 1000.0f};
  Gauss2D_Draw(image.data(), W, H, outside, 1, 0.0f);
  for (double v : image) ASSERT_EQ(v, 0.0);

  const float spot[5] = {10.0f, 10.0f, 1.0f, 1.0f, 1000.0f};
  Gauss2D_Draw(image.data(), W, H, spot, 1, 0.0f);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      // With width 1 and addSigma 0 the range reaches 3 pixels from the centre at 10, giving 7 ...
      // 13 on both axes. It is a square, not a disc: the corner pixels are drawn too, and
      // everything outside stays exactly zero.
      const bool inside = r >= 7 && r <= 13 && c >= 7 && c <= 13;
      EXPECT_EQ(image[r * W + c] != 0.0, inside) << "(" << c << ", " << r << ")";
    }
  // The product is formed in float and widened afterwards; a double 2 pi would differ in the late
  // digits and fail the comparison below.
  const double norm = double(6.2831855f * 1.0f * 1.0f);
  EXPECT_DOUBLE_EQ(image[10 * W + 10], 1000.0 / norm);
  const double u = 1.0f / std::sqrt(2.0f);  // the reciprocal width is single precision
  // One column to the right of the centre the exponent is (1 * u)^2, about 0.5, and the row term
  // is zero.
  EXPECT_DOUBLE_EQ(image[10 * W + 11], std::exp(-u * u) * 1000.0 / norm);

  // Drawing adds to what is there; addSigma widens the range; no spots, no change.
  const std::vector<double> once = image;
  Gauss2D_Draw(image.data(), W, H, spot, 0, 0.0f);
  EXPECT_EQ(image, once);
  Gauss2D_Draw(image.data(), W, H, spot, 1, 2.0f);
  EXPECT_DOUBLE_EQ(image[10 * W + 10], 2 * once[10 * W + 10]);
  // An addSigma of 2 extends the reach from 3 to 5 widths, so column 5 is now the first one drawn
  // and column 4 stays empty. The earlier draw stopped at column 7, so this value comes from the
  // wider draw alone.
  EXPECT_NE(image[10 * W + 5], 0.0);
  EXPECT_EQ(image[10 * W + 4], 0.0);
}

TEST_F(Gauss2DBatch, DrawClipsAtTheImageEdges) {
  std::vector<double> image(10 * 10, 0.0);
  // The centre lies past the last row and next to the first column, so the range runs over the
  // image on two sides and must be cut to 0 ... 9 before pixels are indexed.
  const float corner[5] = {0.3f, 9.6f, 2.0f, 1.5f, 500.0f};
  Gauss2D_Draw(image.data(), 10, 10, corner, 1, 0.0f);
  EXPECT_GT(image[9 * 10 + 0], 0.0);
  // Neither coordinate fits an int, and converting such a float is undefined in C++, so the range
  // has to be limited before the conversion.
  const float absurd[5] = {1e30f, -1e30f, 1.0f, 1.0f, 5.0f};
  Gauss2D_Draw(image.data(), 10, 10, absurd, 1, 0.0f);  // ranges saturate, nothing drawn
}

TEST_F(Gauss2DBatch, IntensityBackgroundFitAndBounds) {
  const float sigma = 1.4f, x = 4.3f, y = 3.7f;
  const Gauss2D_Model_XYIBg<float> model{sigma, 9};
  // Without noise the truth is the maximum of the likelihood, which allows tight tolerances below.
  const std::vector<float> exact = ExpectedImage(model, {{x, y, 700.0f, 6.0f}});
  const float position[2] = {x, y};
  float IBg[2], crlb[2];
  Gauss2D_EstimateIntensityBg(exact.data(), IBg, crlb, 1, position, sigma, 9, 50, false);
  EXPECT_NEAR(IBg[0], 700.0f, 0.5f);
  EXPECT_NEAR(IBg[1], 6.0f, 0.01f);

  // Bounds against the 2 x 2 Fisher matrix in double precision.
  std::vector<float> psf(81);
  FillGaussPsfImage(psf.data(), 9, x, y, sigma);
  double F00 = 0, F01 = 0, F11 = 0;
  for (int p = 0; p < 81; ++p) {
    // The expected pixel is I * psf + bg, so its derivatives are psf for the intensity and 1 for
    // the background; each Fisher element sums their product divided by mu. The fitted values are
    // used, not the truth, because that is where the bounds are reported.
    const double mu = double(IBg[0]) * psf[p] + IBg[1];
    F00 += double(psf[p]) * psf[p] / mu;
    F01 += psf[p] / mu;
    F11 += 1 / mu;
  }
  const double det = F00 * F11 - F01 * F01;
  // Inverting a 2 x 2 matrix swaps its diagonal, so the intensity variance is F11 / det. The
  // bounds are standard deviations, hence the root.
  EXPECT_NEAR(crlb[0], std::sqrt(F11 / det), 1e-3 * std::sqrt(F11 / det));
  EXPECT_NEAR(crlb[1], std::sqrt(F00 / det), 1e-3 * std::sqrt(F00 / det));

  const float theta[4] = {x, y, IBg[0], IBg[1]};
  float crlbAt[2];
  Gauss2D_IntensityBg_CRLB(crlbAt, 1, theta, sigma, 9, false);
  // Both functions evaluate the bounds at the same position and values, so the results are equal
  // to the bit.
  EXPECT_EQ(crlbAt[0], crlb[0]);
  EXPECT_EQ(crlbAt[1], crlb[1]);
}

TEST_F(Gauss2DBatch, IntensityBackgroundLimitsAndNoIterations) {
  const float sigma = 1.0f, position[2] = {4.0f, 4.0f};
  // No background at all: the fit drives bg down to its limit.
  const std::vector<float> noBg = ExpectedImage(Gauss2D_Model_XYIBg<float>{sigma, 9}, {{4, 4, 300, 0}});
  float IBg[2], crlb[2];
  Gauss2D_EstimateIntensityBg(noBg.data(), IBg, crlb, 1, position, sigma, 9, 30, false);
  EXPECT_GE(IBg[0], 1e-5f);
  EXPECT_GE(IBg[1], 1e-8f);
  EXPECT_NEAR(IBg[0], 300.0f, 1.0f);

  Gauss2D_EstimateIntensityBg(noBg.data(), IBg, crlb, 1, position, sigma, 9, 0, false);
  EXPECT_EQ(IBg[0], 1.0f);
  // The start has background 0, below the limit 1e-8 checked above: without an iteration the start
  // is returned as it is, not raised to the limit.
  EXPECT_EQ(IBg[1], 0.0f);
  const float start[4] = {4.0f, 4.0f, 1.0f, 0.0f};
  float crlbAtStart[2];
  Gauss2D_IntensityBg_CRLB(crlbAtStart, 1, start, sigma, 9, false);
  EXPECT_EQ(crlb[0], crlbAtStart[0]);
  EXPECT_EQ(crlb[1], crlbAtStart[1]);
}

TEST_F(Gauss2DBatch, FisherMatricesWithAndWithoutExpectedImages) {
  const float theta[8] = {4.2f, 3.9f, 900.0f, 4.0f, 3.1f, 5.0f, 400.0f, 1.0f};
  std::vector<float> fisher(32, kSentinel), fisherAgain(32, kSentinel), ev(2 * 81, kSentinel);
  Gauss2D_ComputeFisherMatrix(nullptr, fisher.data(), theta, 2, 1.3f, 9);
  Gauss2D_ComputeFisherMatrix(ev.data(), fisherAgain.data(), theta, 2, 1.3f, 9);
  // Asking for the expected images must not change the matrices.
  EXPECT_EQ(fisher, fisherAgain);
  const Gauss2D_Model_XYIBg<float> model{1.3f, 9};
  for (int s = 0; s < 2; ++s) {
    const Vector<float, 4> t{{theta[s * 4], theta[s * 4 + 1], theta[s * 4 + 2], theta[s * 4 + 3]}};
    const FisherMatrixOf<Gauss2D_Model_XYIBg<float>> F = ComputeFisherMatrix(model, t);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(fisher[s * 16 + i], F.elem[i]);
    const std::vector<float> mu = ExpectedImage(model, t);
    for (int p = 0; p < 81; ++p) EXPECT_EQ(ev[s * 81 + p], mu[p]);
  }
}

// The status variant writes the records of Gauss2D_ComputeMLE and how each fit ended: a spot the
// fit finds converges, one at x = 0.5 is held at the limit x = 2, an ROI without light runs away,
// and one step is not enough to converge. The statuses are those of the XYIBg PSF's fit records
// (PSF_ComputeMLEResults), on the host and the device path.
TEST_F(Gauss2DBatch, StatusVariantClassifiesEveryFitAsThePsfRecords) {
  constexpr int kRoi = 9, kSpots = 3, kWords = 18;  // PSF record: 3 K + 6 words, status last
  const Gauss2D_Model_XYIBg<float> model{1.3f, kRoi};
  std::mt19937 rng(21);
  std::vector<float> images;
  for (const Vector<float, 4>& truth : {Vector<float, 4>{{4.3f, 3.8f, 1500.0f, 8.0f}},
                                        Vector<float, 4>{{0.5f, 4.0f, 1500.0f, 8.0f}}}) {
    const std::vector<float> sample = PoissonSample(ExpectedImage(model, truth), rng);
    images.insert(images.end(), sample.begin(), sample.end());
  }
  // The resize appends a third ROI of 81 zeros, the one without light.
  images.resize(kSpots * kRoi * kRoi, 0.0f);
  const struct {
    int maxIterations;
    FitStatus expected[kSpots];
  } cases[] = {{30, {FitStatus_Converged, FitStatus_AtLimit, FitStatus_NonFinite}},
               {1, {FitStatus_IterationLimit, FitStatus_AtLimit, FitStatus_NonFinite}}};
  for (const auto& c : cases)
    for (const bool cuda : {false, true}) {
      if (cuda && !device::DeviceAvailable()) continue;
      SCOPED_TRACE(::testing::Message() << c.maxIterations << " iterations"
                                        << (cuda ? ", device" : ""));
      // Both vectors start with the same garbage, so the later byte comparison is well defined
      // even for bytes that neither call writes. Comparing bytes also lets equal NaNs match in the
      // runaway fit, where == would fail.
      std::vector<EstimationResult4> plain(kSpots, GarbageResult()), withStatus = plain;
      // The extra element is a guard against a write behind the last spot.
      std::vector<int32_t> status(kSpots + 1, -1);
      Gauss2D_ComputeMLE(images.data(), plain.data(), kSpots, nullptr, 1.3f, kRoi, c.maxIterations,
                         0.1f, cuda, nullptr, 0);
      Gauss2D_ComputeMLEStatus(images.data(), withStatus.data(), status.data(), kSpots, nullptr,
                               1.3f, kRoi, c.maxIterations, 0.1f, cuda, nullptr, 0);
      PSF* psf = Gauss_CreatePSF_XYIBg(kRoi, 1.3f, cuda);
      std::vector<int32_t> records(kSpots * kWords);
      const std::vector<int> roipos(2 * kSpots, 0);
      PSF_ComputeMLEResults(psf, kSpots, images.data(), nullptr, roipos.data(), nullptr,
                            c.maxIterations, 0.1f, records.data(), nullptr, 0);
      PSF_Delete(psf);
      for (int s = 0; s < kSpots; ++s) {
        SCOPED_TRACE(::testing::Message() << "spot " << s);
        EXPECT_EQ(std::memcmp(&plain[s], &withStatus[s], sizeof plain[s]), 0);
        EXPECT_EQ(status[s], c.expected[s]);
        EXPECT_EQ(status[s], records[s * kWords + kWords - 1]);
      }
      EXPECT_EQ(status[kSpots], -1) << "written past the last spot";
    }

  EstimationResult4 result = GarbageResult();
  const EstimationResult4 untouched = result;
  Gauss2D_ComputeMLEStatus(images.data(), &result, nullptr, 1, nullptr, 1.3f, kRoi, 10, 0.1f,
                           false, nullptr, 0);
  EXPECT_STREQ(GetLastErrorMessage(), "status is null");
  // A missing status buffer is refused before the results are touched.
  EXPECT_EQ(std::memcmp(&result, &untouched, sizeof result), 0);
  ClearLastError();
}

TEST_F(Gauss2DBatch, EmptyBatchesAndMissingBuffers) {
  std::vector<float> out(64, kSentinel);
  // Both paths run without asking for a device, so an empty batch has to return without needing
  // one. With a count of 0 even a null results pointer is accepted.
  for (bool cuda : {false, true}) {
    Gauss2D_ComputeMLE(out.data(), nullptr, 0, nullptr, 1.0f, 8, 10, 0.1f, cuda, nullptr, 0);
    Gauss2D_EstimateIntensityBg(out.data(), out.data(), out.data(), 0, out.data(), 1.0f, 8, 5, cuda);
    Gauss2D_IntensityBg_CRLB(out.data(), 0, out.data(), 1.0f, 8, cuda);
  }
  for (float v : out) EXPECT_EQ(v, kSentinel);
  EXPECT_STREQ(GetLastErrorMessage(), "");

  // The same null pointer is an error once there is one spot to report.
  Gauss2D_ComputeMLE(out.data(), nullptr, 1, nullptr, 1.0f, 8, 10, 0.1f, false, nullptr, 0);
  EXPECT_STREQ(GetLastErrorMessage(), "results is null");
  // There is no clearing in between: each failing call replaces the previous message.
  Gauss2D_Draw(nullptr, 10, 10, out.data(), 1, 0.0f);
  EXPECT_STREQ(GetLastErrorMessage(), "image is null");
  Gauss2D_IntensityBg_CRLB(out.data(), 1, nullptr, 1.0f, 8, false);
  EXPECT_STREQ(GetLastErrorMessage(), "theta is null");
  ClearLastError();
}

// Pixel indices are ints: a ROI side whose square does not fit, or a negative one, is refused
// before anything is read or written.
TEST_F(Gauss2DBatch, RoiSizesAnIntCannotCountAreRefused) {
  std::vector<float> buffer(64, kSentinel);
  EstimationResult4 result = GarbageResult();
  const EstimationResult4 untouched = result;
  // 46341 * 46341 = 2147488281 is just over the int maximum 2147483647, while 46340 squared still
  // fits. The square of -3 is 9, so the sign needs a check of its own.
  for (int roisize : {46341, -3}) {
    SCOPED_TRACE(roisize);
    const std::string shape = std::to_string(roisize) + " x " + std::to_string(roisize);
    const std::string message = "sample shape " + shape +
                                (roisize < 0 ? ": negative size" : ": more than 2147483647 samples");
    // All four functions must give the same text, so the message is cleared before each call;
    // otherwise one left by the previous function would pass for the next.
    ClearLastError();
    Gauss2D_ComputeMLE(buffer.data(), &result, 1, nullptr, 1.0f, roisize, 10, 0.1f, false,
                       nullptr, 0);
    EXPECT_EQ(GetLastErrorMessage(), message);
    EXPECT_EQ(std::memcmp(&result, &untouched, sizeof result), 0);
    ClearLastError();
    Gauss2D_ComputeFisherMatrix(nullptr, buffer.data(), buffer.data(), 1, 1.0f, roisize);
    EXPECT_EQ(GetLastErrorMessage(), message);
    ClearLastError();
    Gauss2D_EstimateIntensityBg(buffer.data(), buffer.data(), buffer.data(), 1, buffer.data(),
                                1.0f, roisize, 5, false);
    EXPECT_EQ(GetLastErrorMessage(), message);
    ClearLastError();
    Gauss2D_IntensityBg_CRLB(buffer.data(), 1, buffer.data(), 1.0f, roisize, false);
    EXPECT_EQ(GetLastErrorMessage(), message);
  }
  for (float v : buffer) EXPECT_EQ(v, kSentinel);
  ClearLastError();
}

}  // namespace
}  // namespace pinpoint
