// Display images: a percentile of the non-zero pixels is full scale, colour by z spans the map
// from the smallest to the largest z, and scale bars are round lengths near a fifth of the width.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ApiTestSupport.h"
#include "RenderTestSupport.h"
#include "render/ColorMap.h"
#include "render/Contrast.h"

namespace pinpoint::testing {
namespace {

class RenderContrastTest : public NoLastErrorTest {};

TEST_F(RenderContrastTest, APercentileOfTheLitPixelsIsFullScale) {
  // 1000 lit pixels of values 1 ... 1000 among as many empty ones.
  std::vector<float> density(2000, 0.0f);
  for (int i = 0; i < 1000; ++i) density[size_t(2 * i + 1)] = float(1000 - i);
  struct Case {
    float percentile, level;
  };
  for (const Case& c : {Case{99.5f, 995}, Case{100, 1000}, Case{50, 500}, Case{0.01f, 1}}) {
    SCOPED_TRACE(c.percentile);
    EXPECT_EQ(render::ContrastLevel(density.data(), density.size(), c.percentile), c.level);
  }
  EXPECT_EQ(render::ContrastLevel(density.data(), 1, 99.5f), 0.0f);  // nothing lit

  // Through the exports: 55 localizations counted 1 ... 10 times into ten pixels of a row.
  Columns locs;
  for (int pixel = 0; pixel < 10; ++pixel)
    for (int n = 0; n <= pixel; ++n) locs.Add(float(pixel), 0);
  RenderSettings s = Settings(12, 2, 1, RenderBlur_Histogram);
  s.percentile = 90;  // the 9th of the ten lit values
  const Rendered r = RenderDensity(s, locs);
  std::vector<float> image(size_t(r.width) * r.height, -1.0f);
  EXPECT_EQ(Render_Contrast(&s, r.density.data(), image.data()), 9.0f);
  for (int pixel = 0; pixel < 10; ++pixel) EXPECT_FLOAT_EQ(image[size_t(pixel)], std::min(1.0f, (pixel + 1) / 9.0f));
  EXPECT_EQ(image[10], 0.0f);
  EXPECT_EQ(image[12], 0.0f);
}

float Luminance(const render::Rgb& c) { return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b; }

TEST_F(RenderContrastTest, ColourByZMapsTheSmallestAndLargestZToTheMapsEnds) {
  const render::Rgb low = render::MapColour(0), high = render::MapColour(1), middle = render::MapColour(0.5f);
  // Perceptual: lightness rises along the map.
  for (int i = 1; i <= 64; ++i) EXPECT_GT(Luminance(render::MapColour(i / 64.0f)), Luminance(render::MapColour((i - 1) / 64.0f))) << i;

  Columns locs;  // one count per pixel, z from -200 to 300
  locs.Add(0, 0, 0.1f, 300);
  locs.Add(1, 0, 0.1f, -200);
  locs.Add(2, 0, 0.1f, 50);
  locs.Add(3, 0, 0.1f, -200);  // a pixel of the two ends: their mean colour
  locs.Add(3, 0, 0.1f, 300);
  locs.Add(4, 0, 0.1f, std::nanf(""));  // no z: not drawn
  RenderSettings s = Settings(6, 1, 1, RenderBlur_Histogram);
  s.colorByZ = 1;
  s.percentile = 50;  // the lit pixels hold 1, 1, 1 and 2 localizations: 1 is full scale
  const Rendered r = RenderDensity(s, locs);
  ASSERT_EQ(r.planes, 4);
  ASSERT_EQ(r.channels, 3);
  EXPECT_EQ(r.drawn, 5);
  std::vector<float> rgb(3 * 6, -1.0f);
  ASSERT_EQ(Render_Contrast(&s, r.density.data(), rgb.data()), 1.0f);
  auto expectColour = [&](int pixel, render::Rgb c) {
    SCOPED_TRACE(pixel);
    EXPECT_NEAR(rgb[3 * pixel], c.r, 1e-6);
    EXPECT_NEAR(rgb[3 * pixel + 1], c.g, 1e-6);
    EXPECT_NEAR(rgb[3 * pixel + 2], c.b, 1e-6);
  };
  expectColour(0, high);
  expectColour(1, low);
  expectColour(2, middle);
  expectColour(3, {(low.r + high.r) / 2, (low.g + high.g) / 2, (low.b + high.b) / 2});
  expectColour(4, {0, 0, 0});
  EXPECT_NEAR(low.r * 255, 68, 1e-3);
  EXPECT_NEAR(high.g * 255, 231, 1e-3);

  // A given range: z beyond it takes the nearest end.
  s.zMin = 0, s.zMax = 100;
  const Rendered ranged = RenderDensity(s, locs);
  ASSERT_EQ(Render_Contrast(&s, ranged.density.data(), rgb.data()), 1.0f);
  expectColour(0, high);
  expectColour(1, low);
  expectColour(2, middle);
}

TEST_F(RenderContrastTest, ScaleBarsAreRoundLengthsNearAFifthOfTheWidth) {
  struct Case {
    float widthNm, barNm;
  };
  for (const Case& c : {Case{7680, 1000}, Case{1600, 200}, Case{2500, 500}, Case{5000, 1000},
                        Case{12800, 2000}, Case{640, 100}, Case{99, 10}}) {
    SCOPED_TRACE(c.widthNm);
    EXPECT_EQ(Render_ScaleBarLength(c.widthNm), c.barNm);
  }
  EXPECT_EQ(Render_ScaleBarLength(0), -1.0f);
  EXPECT_NE(std::string(GetLastErrorMessage()).find("imageWidthNm must be positive"), std::string::npos);
  ClearLastError();
}

}  // namespace
}  // namespace pinpoint::testing
