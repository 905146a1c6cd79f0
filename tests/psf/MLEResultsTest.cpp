// PSF_ComputeMLEResults: the fit of PSF_ComputeMLE with each spot's bounds, log-likelihood, ROI
// position and status in one record, on the host and the device path of every Gaussian PSF.

#include "PsfTestSupport.h"

#include "core/device/Runtime.h"

#include "estimation/Estimator.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include "DeviceTest.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace pinpoint {
namespace {

// Simulates three spots per PSF, fits them once through the record call and once through the
// separate calls, and compares the results field by field. A record is K estimates, K start
// values, K bounds, then iterations, two position words, score, log-likelihood and status. Floats
// and integers share one int32_t buffer, so float fields are recovered from their bits. The Fisher
// matrix and the expected value are evaluated at the fitted theta, so the fit has to come before
// them. A second test covers given starts and error messages on a single host PSF.
constexpr int kRoi = 9;
constexpr int kPixels = kRoi * kRoi;
constexpr int kSpots = 3;
constexpr int32_t kSentinelWord = 0x3c3c3c3c;

// The truths hold kSpots rows of K values in the order the factory's theta uses. The constants
// hold one value per spot, or stay empty for a PSF that takes none, and the test then passes null.
struct PSFCase {
  const char* name;
  int K;
  std::function<PSF*(bool cuda)> create;
  // kSpots truths: a spot the fit finds, one at x = 0.5 (held at x = 2), and one without light.
  std::vector<float> truths;
  std::vector<float> constants;
};

// At namespace scope so that the captureless factory lambda can take its address.
const Gauss3D_Calibration kCalib = testing::TypicalCalibration();

std::vector<PSFCase> Cases() {
  return {
      {"XYI", 3, [](bool cuda) { return Gauss_CreatePSF_XYI(kRoi, 1.3f, cuda); },
       {4.3f, 3.8f, 1500.0f, 0.5f, 4.0f, 1500.0f, 4.0f, 4.0f, 0.0f}, {8.0f, 8.0f, 0.0f}},
      {"XYIBg", 4, [](bool cuda) { return Gauss_CreatePSF_XYIBg(kRoi, 1.3f, cuda); },
       {4.3f, 3.8f, 1500.0f, 8.0f, 0.5f, 4.0f, 1500.0f, 8.0f, 4.0f, 4.0f, 0.0f, 0.0f}, {}},
      {"XYZIBg", 5, [](bool cuda) { return Gauss_CreatePSF_XYZIBg(kRoi, &kCalib, cuda); },
       {4.3f, 3.8f, 0.1f, 3000.0f, 5.0f, 0.5f, 4.0f, 0.1f, 3000.0f, 5.0f, 4.0f, 4.0f, 0.0f, 0.0f,
        0.0f},
       {}},
  };
}

// Indexed by spot, so the order must follow the rows of truths in Cases().
const FitStatus kExpectedStatus[kSpots] = {FitStatus_Converged, FitStatus_AtLimit,
                                           FitStatus_NonFinite};

// Copies the bits, since a cast would convert the integer's value instead of reading the float
// stored in the word.
float AsFloat(int32_t word) {
  float f;
  std::memcpy(&f, &word, sizeof f);
  return f;
}

// Equal bit patterns: the record and the separate calls run the same code, NaNs included.
void ExpectSameBits(float a, float b, const char* what, int s, int k) {
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0)
      << what << " of spot " << s << " component " << k << ": " << a << " vs " << b;
}

// The library's bounds of a K x K Fisher matrix.
template <int K>
std::vector<float> BoundsOf(const float* fisher) {
  SquareMatrix<float, K> F;
  std::memcpy(F.elem, fisher, sizeof F.elem);
  const Vector<float, K> crlb = ComputeCRLB(F);
  return {crlb.elem, crlb.elem + K};
}

// Turns the runtime K into a template argument. Any K other than 3 or 4 is read as a 5 x 5 matrix,
// so a case with another K needs its own branch here.
std::vector<float> Bounds(int K, const float* fisher) {
  return K == 3 ? BoundsOf<3>(fisher) : K == 4 ? BoundsOf<4>(fisher) : BoundsOf<5>(fisher);
}

TEST(MLEResults, RecordsHoldTheFitItsBoundsLikelihoodPositionAndStatus) {
  PINPOINT_REQUIRE_DEVICE();  // runs queues or device records; the cuda build without a GPU skips
  for (const PSFCase& c : Cases())
    for (bool cuda : {false, true}) {
      if (cuda && !device::DeviceAvailable()) continue;  // the cuda build without a GPU
      SCOPED_TRACE(::testing::Message() << c.name << (cuda ? " device" : " host"));
      ClearLastError();
      PSF* psf = c.create(cuda);
      ASSERT_NE(psf, nullptr) << GetLastErrorMessage();
      const int K = c.K, words = 3 * K + 6;
      const float* constants = c.constants.empty() ? nullptr : c.constants.data();
      std::vector<float> mu(kSpots * kPixels);
      PSF_ComputeExpectedValue(psf, kSpots, c.truths.data(), constants, nullptr, mu.data());
      // Seeded afresh for each case and path, so the random draws repeat from run to run.
      std::mt19937 rng(7);
      const std::vector<float> samples = testing::PoissonSample(mu, rng);
      // One pair per spot, so spot 1 has (31, 42). PSF_ComputeMLE below gets null instead, yet
      // must return the same estimates.
      const std::vector<int> roipos = {10, 20, 31, 42, 7, 0};
      const int traceBufLen = 6;

      std::vector<int32_t> records(kSpots * words, kSentinelWord);
      // Both traces start at -1, so rows that a fit does not reach still compare equal.
      std::vector<float> traceOfResults(kSpots * traceBufLen * K, -1.0f);
      PSF_ComputeMLEResults(psf, kSpots, samples.data(), constants, roipos.data(), nullptr, 30,
                            0.1f, records.data(), traceOfResults.data(), traceBufLen);
      std::vector<float> theta(kSpots * K), trace(kSpots * traceBufLen * K, -1.0f);
      std::vector<int> iterations(kSpots);
      PSF_ComputeMLE(psf, kSpots, samples.data(), constants, nullptr, nullptr, theta.data(),
                     iterations.data(), 30, 0.1f, trace.data(), traceBufLen);
      std::vector<float> fisher(kSpots * K * K), ev(kSpots * kPixels);
      PSF_ComputeFisherMatrix(psf, kSpots, theta.data(), constants, nullptr, fisher.data());
      PSF_ComputeExpectedValue(psf, kSpots, theta.data(), constants, nullptr, ev.data());
      EXPECT_STREQ(GetLastErrorMessage(), "");
      PSF_Delete(psf);

      // Compares bytes because the dark spot's trace may hold NaN, which is unequal to itself as a
      // float.
      EXPECT_EQ(std::memcmp(trace.data(), traceOfResults.data(), trace.size() * sizeof(float)), 0)
          << "the traces differ";
      for (int s = 0; s < kSpots; ++s) {
        // With K = 4 a record has 18 words, so spot 2 starts at word 36.
        const int32_t* r = &records[s * words];
        for (int k = 0; k < K; ++k)
          ExpectSameBits(AsFloat(r[k]), theta[s * K + k], "estimate", s, k);
        const std::vector<float> crlb = Bounds(K, &fisher[s * K * K]);
        // The bounds are the third block of K words. The second block, words K to 2K - 1, is the
        // start, which GivenStartsAndErrors checks.
        for (int k = 0; k < K; ++k) ExpectSameBits(AsFloat(r[2 * K + k]), crlb[k], "crlb", s, k);
        EXPECT_EQ(r[3 * K], iterations[s]) << "spot " << s;
        EXPECT_EQ(r[3 * K + 1], roipos[2 * s]) << "spot " << s;
        EXPECT_EQ(r[3 * K + 2], roipos[2 * s + 1]) << "spot " << s;
        EXPECT_EQ(AsFloat(r[3 * K + 3]), 0.0f) << "score of spot " << s;
        EXPECT_EQ(r[3 * K + 5], kExpectedStatus[s]) << "status of spot " << s;
        if (s == 2) continue;  // the dark spot's fit is NaN, and so is its likelihood
        double logLikelihood = 0;
        for (int p = 0; p < kPixels; ++p) {
          // The floor keeps the logarithm finite where the expected value reaches zero.
          const double m = std::max(double(ev[s * kPixels + p]), 1e-8);
          // Poisson log-likelihood without the factorial term, which does not depend on the fit. A
          // sample of 3 with mean 2 adds 3 ln 2 - 2, about 0.079.
          logLikelihood += samples[s * kPixels + p] * std::log(m) - m;
        }
        // The tolerance is relative plus a small absolute part: a value of -500 may differ by
        // 0.006.
        EXPECT_NEAR(AsFloat(r[3 * K + 4]), logLikelihood, 1e-5 * std::abs(logLikelihood) + 1e-3)
            << "spot " << s;
      }
    }
}

// The start is reported as given, and initialValue follows it.
TEST(MLEResults, GivenStartsAndErrors) {
  PSF* psf = Gauss_CreatePSF_XYIBg(kRoi, 1.3f, false);
  const std::vector<float> sample(kPixels, 5.0f), start = {4.0f, 4.0f, 300.0f, 5.0f};
  std::vector<int32_t> record(18, kSentinelWord);
  ClearLastError();
  // A limit of 0 allows no step, so the estimate must equal the given start exactly, in both
  // blocks of the record.
  PSF_ComputeMLEResults(psf, 1, sample.data(), nullptr, nullptr, start.data(), 0, 0.1f,
                        record.data(), nullptr, 0);
  EXPECT_STREQ(GetLastErrorMessage(), "");
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(AsFloat(record[k]), start[k]);
    EXPECT_EQ(AsFloat(record[4 + k]), start[k]);
  }
  EXPECT_EQ(record[12], 0);                          // iterations
  EXPECT_EQ(record[13], 0);                          // no roipos: (0, 0)
  EXPECT_EQ(record[14], 0);
  EXPECT_EQ(record[17], FitStatus_IterationLimit);  // maxIterations 0

  PSF_ComputeMLEResults(psf, 1, sample.data(), nullptr, nullptr, nullptr, 10, 0.1f, nullptr,
                        nullptr, 0);
  EXPECT_STREQ(GetLastErrorMessage(), "results is null");
  ClearLastError();
  PSF_ComputeMLEResults(nullptr, 1, sample.data(), nullptr, nullptr, nullptr, 10, 0.1f,
                        record.data(), nullptr, 0);
  EXPECT_STREQ(GetLastErrorMessage(), "null PSF handle");
  ClearLastError();
  PSF_Delete(psf);
}

}  // namespace
}  // namespace pinpoint
