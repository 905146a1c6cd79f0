// The fitting exports refuse iteration limits beyond PINPOINT_MAX_ITERATIONS and write nothing.

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pinpoint {
namespace {

// Puts the same iteration limits to four fitting exports through a table of lambdas with one
// common signature. Each call gets a fresh set of outputs prefilled with marker values, and the
// loop then checks both the error message and whether the markers survived. Limits above the
// maximum must leave a message and no writes, and the maximum itself must do the opposite, so the
// limit is inclusive.
constexpr float kSentinel = -333.0f;
constexpr int kRoisize = 7;

// Every output of one fit of one spot, filled with a sentinel before the call. The largest is one
// PSF_ComputeMLEResults record of an XYIBg fit: 3K + 6 words for K = 4.
struct Outputs {
  std::vector<float> floats = std::vector<float>(3 * 4 + 6, kSentinel);
  std::vector<int> iterations = std::vector<int>(1, INT_MIN);
  // One changed element is enough to return false. A NaN counts as a write too, because it
  // compares unequal to the sentinel.
  bool Untouched() const {
    return std::all_of(floats.begin(), floats.end(), [](float v) { return v == kSentinel; }) &&
           iterations[0] == INT_MIN;
  }
};

struct FitExport {
  const char* name;
  std::function<void(PSF* psf, int maxIterations, Outputs& out)> call;
};

const std::vector<float> kRoi(kRoisize* kRoisize, 3.0f);
const float kPosition[2] = {3, 3};

const FitExport kFitExports[] = {
    {"PSF_ComputeMLE",
     [](PSF* psf, int maxIterations, Outputs& out) {
       PSF_ComputeMLE(psf, 1, kRoi.data(), nullptr, nullptr, nullptr, out.floats.data(),
                      out.iterations.data(), maxIterations, 0.1f, nullptr, 0);
     }},
    {"PSF_ComputeMLEResults",
     [](PSF* psf, int maxIterations, Outputs& out) {
       // This export has no separate iterations argument, so out.iterations keeps INT_MIN and only
       // the floats can show a write.
       PSF_ComputeMLEResults(psf, 1, kRoi.data(), nullptr, nullptr, nullptr, maxIterations, 0.1f,
                             out.floats.data(), nullptr, 0);
     }},
    {"Gauss2D_ComputeMLE",
     [](PSF*, int maxIterations, Outputs& out) {
       Gauss2D_ComputeMLE(kRoi.data(), reinterpret_cast<EstimationResult4*>(out.floats.data()), 1,
                          nullptr, 1.3f, kRoisize, maxIterations, 0.1f, false, nullptr, 0);
     }},
    {"Gauss2D_EstimateIntensityBg",
     [](PSF*, int maxIterations, Outputs& out) {
       // Both output pointers lead into the same buffer, the second two floats in, so one check
       // covers both.
       Gauss2D_EstimateIntensityBg(kRoi.data(), out.floats.data(), out.floats.data() + 2, 1,
                                   kPosition, 1.3f, kRoisize, maxIterations, false);
     }},
};

struct PSFDeleter {
  void operator()(PSF* psf) const { PSF_Delete(psf); }
};

TEST(IterationLimit, LimitsBeyondTheMaximumAreRefusedWithoutWritingAnything) {
  std::unique_ptr<PSF, PSFDeleter> psf(Gauss_CreatePSF_XYIBg(kRoisize, 1.3f, false));
  ASSERT_NE(psf, nullptr);
  for (const FitExport& fit : kFitExports) {
    for (int maxIterations : {PINPOINT_MAX_ITERATIONS + 1, INT_MAX}) {
      SCOPED_TRACE(std::string(fit.name) + " maxIterations " + std::to_string(maxIterations));
      ClearLastError();
      Outputs out;
      fit.call(psf.get(), maxIterations, out);
      EXPECT_EQ(GetLastErrorMessage(), "maxIterations " + std::to_string(maxIterations) +
                                           " exceeds the limit of " +
                                           std::to_string(PINPOINT_MAX_ITERATIONS));
      EXPECT_TRUE(out.Untouched());
    }
    SCOPED_TRACE(std::string(fit.name) + " at the maximum");
    ClearLastError();
    Outputs out;
    fit.call(psf.get(), PINPOINT_MAX_ITERATIONS, out);
    EXPECT_STREQ(GetLastErrorMessage(), "");
    // Shows that a fit which runs does disturb the markers; without this, the refusal check above
    // could pass for an export that writes nowhere.
    EXPECT_FALSE(out.Untouched());
  }
  ClearLastError();
}

}  // namespace
}  // namespace pinpoint
