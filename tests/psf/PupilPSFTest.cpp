// The pupil-function PSF through the C interface: the light it holds, its symmetries without
// aberration, where astigmatism puts the focal lines, sub-pixel shifts, host = device and the
// parameters it refuses.

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "DeviceTest.h"

namespace {

struct Deleter {
  void operator()(PupilPSF* p) const { PupilPSF_Destroy(p); }
};
using PupilHandle = std::unique_ptr<PupilPSF, Deleter>;

PupilPSFParams Params(int roisize, float astigmatism = 0) {
  PupilPSFParams p;
  PupilPSF_DefaultParams(&p);
  p.roisize = roisize;
  p.gridSize = 256;
  p.astigmatism = astigmatism;
  return p;
}

std::vector<float> Images(const PupilPSFParams& p, const std::vector<float>& xyz, bool cuda = false) {
  PupilHandle psf(PupilPSF_Create(&p));
  EXPECT_TRUE(psf) << GetLastErrorMessage();
  std::vector<float> images(xyz.size() / 3 * size_t(p.roisize * p.roisize), -1.0f);
  EXPECT_EQ(PupilPSF_Compute(psf.get(), int(xyz.size() / 3), xyz.data(), images.data(), cuda), 1)
      << GetLastErrorMessage();
  return images;
}

double Sum(const float* image, int n) {
  double s = 0;
  for (int i = 0; i < n; ++i) s += image[i];
  return s;
}

// Centroid and standard widths along x and y of one image.
struct Moments {
  double cx, cy, sx, sy;
};

Moments ImageMoments(const float* im, int roisize) {
  double s = 0, x = 0, y = 0, xx = 0, yy = 0;
  for (int r = 0; r < roisize; ++r)
    for (int c = 0; c < roisize; ++c) {
      const double v = im[r * roisize + c];
      s += v, x += v * c, y += v * r, xx += v * c * c, yy += v * r * r;
    }
  const double cx = x / s, cy = y / s;
  return {cx, cy, std::sqrt(xx / s - cx * cx), std::sqrt(yy / s - cy * cy)};
}

TEST(PupilPSF, HoldsTheLightOfTheFieldWhateverTheSampling) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  // A 6.4 um ROI holds all but the far rings of an in-focus and an 800 nm defocused spot; the
  // binned pixels hold the same light at 4 and 8 samples per pixel.
  std::vector<double> sums;
  for (int oversample : {4, 8}) {
    PupilPSFParams p = Params(64);
    p.oversample = oversample;
    p.gridSize = 128 * oversample;
    const std::vector<float> im = Images(p, {31.5f, 31.5f, 0.0f, 31.5f, 31.5f, 800.0f});
    for (int e = 0; e < 2; ++e) {
      const double sum = Sum(im.data() + e * 64 * 64, 64 * 64);
      EXPECT_GT(sum, 0.97) << oversample << " " << e;
      EXPECT_LE(sum, 1.0) << oversample << " " << e;
      sums.push_back(sum);
    }
  }
  EXPECT_NEAR(sums[0], sums[2], 2e-3);
  EXPECT_NEAR(sums[1], sums[3], 2e-3);
}

TEST(PupilPSF, IsSymmetricWithoutAberration) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  const int n = 15;
  const std::vector<float> im = Images(Params(n), {7, 7, 0, 7, 7, 400, 7, 7, -400});
  for (int e = 0; e < 3; ++e) {
    const float* a = im.data() + e * n * n;
    const float peak = *std::max_element(a, a + n * n);
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) {
        EXPECT_NEAR(a[r * n + c], a[r * n + (n - 1 - c)], 1e-4f * peak);
        EXPECT_NEAR(a[r * n + c], a[(n - 1 - r) * n + c], 1e-4f * peak);
        EXPECT_NEAR(a[r * n + c], a[c * n + r], 1e-4f * peak);
      }
  }
  // Without aberration defocus widens the spot alike above and below focus.
  for (int i = 0; i < n * n; ++i) EXPECT_NEAR(im[n * n + i], im[2 * n * n + i], 1e-4f);
  EXPECT_GT(ImageMoments(im.data() + n * n, n).sx, ImageMoments(im.data(), n).sx + 0.2);
}

// z of the narrowest x and y widths over a z scan.
std::pair<float, float> FocalLines(float astigmatism) {
  const int n = 20;
  std::vector<float> xyz, zs;
  for (float z = -800; z <= 800; z += 50) {
    zs.push_back(z);
    xyz.insert(xyz.end(), {9.5f, 9.5f, z});
  }
  const std::vector<float> im = Images(Params(n, astigmatism), xyz);
  float bestX = 0, bestY = 0;
  double minX = 1e9, minY = 1e9;
  for (size_t i = 0; i < zs.size(); ++i) {
    const Moments m = ImageMoments(im.data() + i * n * n, n);
    if (m.sx < minX) minX = m.sx, bestX = zs[i];
    if (m.sy < minY) minY = m.sy, bestY = zs[i];
  }
  return {bestX, bestY};
}

TEST(PupilPSF, AstigmatismSplitsTheFocalLinesByItsSign) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  const auto [xPlus, yPlus] = FocalLines(70);
  const auto [xMinus, yMinus] = FocalLines(-70);
  const auto [xNone, yNone] = FocalLines(0);
  EXPECT_EQ(xNone, yNone);
  EXPECT_GE(std::abs(xPlus - yPlus), 200.0f);
  EXPECT_EQ(xPlus, yMinus);  // the sign swaps which line lies above focus
  EXPECT_EQ(yPlus, xMinus);
  EXPECT_EQ(xPlus, -yPlus);  // and the two lie symmetric about it
}

TEST(PupilPSF, ShiftsTheSpotByTheEmitterPosition) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  // Whole pixels move the image by as many pixels; fractions move the centroid of an in-focus
  // spot in a wide ROI by as much.
  const int n = 16;
  const std::vector<float> im = Images(Params(n, 50), {7.5f, 7.5f, 200, 8.5f, 5.5f, 200});
  const float peak = *std::max_element(im.begin(), im.end());
  for (int r = 0; r < n - 2; ++r)
    for (int c = 1; c < n; ++c) EXPECT_NEAR(im[n * n + r * n + c], im[(r + 2) * n + c - 1], 1e-4f * peak);
  const int w = 32;
  const std::vector<float> fine = Images(Params(w), {15.5f, 15.5f, 0, 15.8f, 15.2f, 0});
  const Moments a = ImageMoments(fine.data(), w), b = ImageMoments(fine.data() + w * w, w);
  EXPECT_NEAR(b.cx - a.cx, 0.3, 0.01);
  EXPECT_NEAR(b.cy - a.cy, -0.3, 0.01);
}

TEST(PupilPSF, DeviceImagesAreTheHostImages) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  PupilPSFParams p = Params(16, 60);
  p.spherical = 20, p.comaX = 15, p.obliqueAstigmatism = -10;
  std::vector<float> xyz;
  for (int i = 0; i < 70; ++i) xyz.insert(xyz.end(), {6.0f + 0.05f * i, 8.0f - 0.03f * i, -700.0f + 20 * i});
  const std::vector<float> host = Images(p, xyz, false), device = Images(p, xyz, true);
  ASSERT_EQ(host.size(), device.size());
  for (size_t i = 0; i < host.size(); ++i) ASSERT_NEAR(host[i], device[i], 1e-7f) << i;
}

TEST(PupilPSF, RefusesParametersItCannotCompute) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  struct Case {
    const char* name;
    void (*edit)(PupilPSFParams&);
    const char* message;
  };
  const Case cases[] = {
      {"NA above n", [](PupilPSFParams& p) { p.numericalAperture = 1.5f; }, "refractiveIndex"},
      {"coarse samples", [](PupilPSFParams& p) { p.oversample = 1, p.pixelSize = 300; }, "raise oversample"},
      {"grid too small", [](PupilPSFParams& p) { p.gridSize = 64; }, "gridSize 64"},
      {"grid not 2^n", [](PupilPSFParams& p) { p.gridSize = 200; }, "power of 2"},
      {"NaN coefficient", [](PupilPSFParams& p) { p.spherical = NAN; }, "finite"},
      {"no pixels", [](PupilPSFParams& p) { p.roisize = 0; }, "roisize"},
  };
  for (const Case& c : cases) {
    PupilPSFParams p = Params(16);
    c.edit(p);
    ClearLastError();
    EXPECT_EQ(PupilPSF_Create(&p), nullptr) << c.name;
    EXPECT_NE(std::string(GetLastErrorMessage()).find(c.message), std::string::npos)
        << c.name << ": " << GetLastErrorMessage();
  }
  ClearLastError();
  const PupilPSFParams valid = Params(16);
  PupilHandle psf(PupilPSF_Create(&valid));
  const float nan[3] = {NAN, 1, 1};
  float image[256];
  EXPECT_EQ(PupilPSF_Compute(psf.get(), 1, nan, image, 0), 0);
  EXPECT_NE(std::string(GetLastErrorMessage()).find("not finite"), std::string::npos);
  EXPECT_EQ(PupilPSF_Compute(nullptr, 1, nan, image, 0), 0);
  ClearLastError();
}

}  // namespace
