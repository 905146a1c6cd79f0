// The density of a render: the image covers the camera frame at the zoom whatever the data fill,
// every localization weighs 1 and spreads with its own precision (or the fixed width), counts go
// into the pixel that holds the position, and settings that cannot be used are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>

#include "ApiTestSupport.h"
#include "RenderTestSupport.h"

namespace pinpoint::testing {
namespace {

class RenderDensityTest : public NoLastErrorTest {};

double Total(const Rendered& r) {
  return std::accumulate(r.density.begin(), r.density.begin() + size_t(r.width) * r.height, 0.0);
}

TEST_F(RenderDensityTest, TheImageIsTheCameraFrameAtTheZoom) {
  struct Case {
    int width, height;
    float zoom;
    int outWidth, outHeight;
  };
  const Case cases[] = {{48, 32, 10, 480, 320}, {10, 7, 2.5f, 25, 18}, {1, 1, 1, 1, 1}, {256, 64, 0.5f, 128, 32}};
  Columns corner;  // data only near the frame's origin
  corner.Add(0.2f, 0.4f);
  corner.Add(-0.3f, 0.1f);
  const Columns empty;
  const Columns* const tables[] = {&corner, &empty};
  for (const Case& c : cases)
    for (const Columns* locs : tables) {
      SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " zoom " +
                   std::to_string(c.zoom) + (locs == &empty ? ", empty" : ""));
      const Rendered r = RenderDensity(Settings(c.width, c.height, c.zoom), *locs);
      EXPECT_EQ(r.width, c.outWidth);
      EXPECT_EQ(r.height, c.outHeight);
      EXPECT_EQ(r.drawn, int(locs->x.size()));
      EXPECT_EQ(std::count(r.density.begin(), r.density.end(), -1.0f), 0);
      if (locs == &empty) EXPECT_EQ(Total(r), 0.0);
    }
}

// Mean and variance of the image along one axis, in output pixels (pixel k centred at k + 0.5).
std::pair<double, double> Moments(const Rendered& r, bool alongX) {
  double sum = 0, first = 0, second = 0;
  for (int row = 0; row < r.height; ++row)
    for (int column = 0; column < r.width; ++column) {
      const double w = r.At(column, row), at = (alongX ? column : row) + 0.5;
      sum += w, first += w * at, second += w * at * at;
    }
  const double mean = first / sum;
  return {mean, second / sum - mean * mean};
}

TEST_F(RenderDensityTest, AGaussianSpreadsWithItsPrecisionAtLeastHalfAPixel) {
  // Zoom 10 on a 6 x 6 frame: the image's row bands meet at row 32, across which the spots lie.
  struct Case {
    int32_t blur;
    float crlbX, crlbY, fixedSigma;
    double sigmaX, sigmaY;  // output pixels
  };
  const Case cases[] = {
      {RenderBlur_Precision, 0.25f, 0.4f, 0, 2.5, 4.0},
      {RenderBlur_Precision, 0.12f, 0.12f, 0, 1.2, 1.2},
      {RenderBlur_Precision, 0.01f, 0.3f, 0, 0.5, 3.0},  // x clamped to half an output pixel
      {RenderBlur_Fixed, 0.01f, 0.01f, 0.15f, 1.5, 1.5},  // the precisions are not used
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sigmaX) + ", " + std::to_string(c.sigmaY));
    RenderSettings s = Settings(6, 6, 10, c.blur);
    s.sigma = c.fixedSigma;
    Columns one;
    one.x = {2.73f}, one.y = {2.64f}, one.crlbX = {c.crlbX}, one.crlbY = {c.crlbY}, one.z = {0};
    const Rendered r = RenderDensity(s, one);
    ASSERT_EQ(r.drawn, 1);
    EXPECT_NEAR(Total(r), 1.0, 1e-4);
    const auto [meanX, varianceX] = Moments(r, true);
    const auto [meanY, varianceY] = Moments(r, false);
    // Pixel integration adds the variance of a uniform pixel, 1/12. Beyond that the pixel grid
    // shifts the moments by terms of relative size exp(-2 pi^2 sigma^2) (0.7 % at half a pixel).
    auto aliasing = [](double sigma) { return std::exp(-2 * M_PI * M_PI * sigma * sigma); };
    EXPECT_NEAR(meanX, (2.73 + 0.5) * 10, 1e-3 + c.sigmaX * aliasing(c.sigmaX));
    EXPECT_NEAR(meanY, (2.64 + 0.5) * 10, 1e-3 + c.sigmaY * aliasing(c.sigmaY));
    EXPECT_NEAR(varianceX, c.sigmaX * c.sigmaX + 1.0 / 12, c.sigmaX * c.sigmaX * (1e-3 + 2 * aliasing(c.sigmaX)));
    EXPECT_NEAR(varianceY, c.sigmaY * c.sigmaY + 1.0 / 12, c.sigmaY * c.sigmaY * (1e-3 + 2 * aliasing(c.sigmaY)));
  }
}

TEST_F(RenderDensityTest, AHistogramCountsThePixelHoldingEachPositionInTheFrame) {
  Columns locs;
  locs.Add(-0.5f, -0.5f);             // the frame's corner: output pixel (0, 0)
  locs.Add(-0.49f, -0.4f);            // the same pixel
  locs.Add(3.3f, 1.8f);               // (3.8, 2.3) * 2 -> (7, 4)
  locs.Add(7.49f, 4.49f);             // the last pixel, (15, 9)
  locs.Add(7.5f, 1.0f);               // outside: beyond the last column
  locs.Add(1.0f, -0.51f);             // outside: above the first row
  locs.Add(std::nanf(""), 1.0f);      // not a position
  locs.crlbX[2] = std::nanf("");      // a histogram needs no precision
  const Rendered r = RenderDensity(Settings(8, 5, 2, RenderBlur_Histogram), locs);
  EXPECT_EQ(r.drawn, 4);
  EXPECT_EQ(Total(r), 4.0);
  EXPECT_EQ(r.At(0, 0), 2.0f);
  EXPECT_EQ(r.At(7, 4), 1.0f);
  EXPECT_EQ(r.At(15, 9), 1.0f);
}

TEST_F(RenderDensityTest, PrecisionBlurLeavesOutLocalizationsWithoutAPrecision) {
  Columns locs;
  locs.Add(2, 2, 0.1f);
  locs.Add(3, 3, std::nanf(""));
  locs.Add(4, 4, -0.1f);
  locs.Add(1, 1, INFINITY);
  const Rendered r = RenderDensity(Settings(8, 8, 4), locs);
  EXPECT_EQ(r.drawn, 1);
  EXPECT_NEAR(Total(r), 1.0, 1e-4);
}

TEST_F(RenderDensityTest, SettingsThatCannotBeUsedAreRefusedByName) {
  struct Case {
    const char* change;
    void (*apply)(RenderSettings&);
    const char* message;
  };
  const Case cases[] = {
      {"width 0", [](RenderSettings& s) { s.width = 0; }, "width must be at least 1"},
      {"zoom 0", [](RenderSettings& s) { s.zoom = 0; }, "zoom must be positive and finite"},
      {"zoom NaN", [](RenderSettings& s) { s.zoom = std::nanf(""); }, "zoom must be positive and finite"},
      {"huge zoom", [](RenderSettings& s) { s.zoom = 1e5f; }, "use a smaller zoom"},
      {"blur 3", [](RenderSettings& s) { s.blur = 3; }, "blur must be in [0, 2]"},
      {"fixed width 0", [](RenderSettings& s) { s.blur = RenderBlur_Fixed; }, "sigma must be positive"},
      {"percentile 0", [](RenderSettings& s) { s.percentile = 0; }, "percentile must lie in (0, 100]"},
      {"percentile 101", [](RenderSettings& s) { s.percentile = 101; }, "percentile must lie in (0, 100]"},
      {"z range NaN", [](RenderSettings& s) { s.colorByZ = 1, s.zMax = std::nanf(""); }, "zMax must be finite"},
  };
  Columns locs;
  locs.Add(2, 2);
  const RenderLocalizations view = locs.View();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    RenderSettings s = Settings(16, 16, 4);
    c.apply(s);
    int32_t width = -7;
    EXPECT_EQ(Render_GetImageSize(&s, &width, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(width, -7);
    EXPECT_NE(std::string(GetLastErrorMessage()).find(c.message), std::string::npos) << GetLastErrorMessage();
    std::vector<float> density(16 * 16 * 16 * 4);
    EXPECT_EQ(Render_Density(&s, &view, density.data()), -1);
    ClearLastError();
  }
  const RenderSettings s = Settings(4, 4, 1);
  RenderLocalizations missing = view;
  missing.crlbX = nullptr;
  std::vector<float> density(16);
  EXPECT_EQ(Render_Density(&s, &missing, density.data()), -1);
  EXPECT_NE(std::string(GetLastErrorMessage()).find("crlbX is null"), std::string::npos);
  ClearLastError();
}

}  // namespace
}  // namespace pinpoint::testing
