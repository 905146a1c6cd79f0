// The per-frame intensity fit of the structured-illumination queue, started from the window's mean
// intensity: on frames lit 10 to 15 times dimmer than that mean (a deep pattern's dark phase) it
// fits the frame's own intensity instead of collapsing to its floor; a frame without photons ends
// finite, at the floors, below any positive intensity limit.

#include "SilmTestSupport.h"

#include "psf/Gauss2DBatch.h"
#include "psf/Gauss2DModelIBg.h"
#include "silm/queue/FrameIntensityFit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace pinpoint::testing {
namespace {

constexpr int kRoisize = 9;
constexpr float kSigma = 1.3f, kX = 4.2f, kY = 3.9f;

std::vector<float> UnitPsf() {
  std::vector<float> psf(kRoisize * kRoisize);
  FillGaussPsfImage(psf.data(), kRoisize, kX, kY, kSigma);
  return psf;
}

// Each fit lies within 6 bounds of the frame's true intensity: with 200 fits at a bound's spread,
// a miss by chance has a probability below 1e-6.
TEST(FrameIntensityFit, DimFramesFitTheirOwnIntensityFromTheWindowMean) {
  struct Case {
    float windowMean, dimming, background;
  };
  const Case cases[] = {{1000, 1, 10},  {5000, 10, 1}, {5000, 15, 1},   {20000, 12, 2},
                        {1000, 12, 0.3f}, {3000, 15, 5}, {20000, 15, 0.5f}};
  const std::vector<float> psf = UnitPsf();
  std::mt19937 rng(31);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "window mean " << c.windowMean << ", " << c.dimming
                                      << " x dimmer, background " << c.background);
    const float trueI = c.windowMean / c.dimming;
    const Vector<float, 4> theta{{kX, kY, trueI, c.background}};
    Vector<float, 2> crlb;
    Gauss2DBatchIntensityBgCRLB(&crlb, 1, &theta, kSigma, kRoisize, false);
    std::vector<float> frame(psf.size());
    int far = 0;
    for (int trial = 0; trial < 200; ++trial) {
      for (size_t p = 0; p < psf.size(); ++p)
        frame[p] = float(std::poisson_distribution<int>(trueI * psf[p] + c.background)(rng));
      const Vector<float, 2> fit =
          FrameIntensityFit::Fit(frame.data(), psf.data(), int(psf.size()), c.windowMean);
      if (!(std::fabs(fit[0] - trueI) <= 6 * crlb[0])) ++far;
    }
    EXPECT_EQ(far, 0) << "bound " << crlb[0];
  }
}

TEST(FrameIntensityFit, AFrameWithoutPhotonsEndsFiniteAtTheFloors) {
  const std::vector<float> psf = UnitPsf();
  const std::vector<float> dark(psf.size(), 0.0f);
  for (float start : {1.0f, 500.0f, 1e5f}) {
    const Vector<float, 2> fit = FrameIntensityFit::Fit(dark.data(), psf.data(), int(psf.size()), start);
    EXPECT_TRUE(std::isfinite(fit[0]) && std::isfinite(fit[1])) << start;
    EXPECT_GE(fit[0], FrameIntensityFit::kIntensityFloor);
    EXPECT_GE(fit[1], FrameIntensityFit::kBackgroundFloor);
    EXPECT_LT(fit[0], 1.0f) << start;
  }
}

}  // namespace
}  // namespace pinpoint::testing
