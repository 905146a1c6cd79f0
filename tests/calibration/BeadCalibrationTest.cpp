// Calibrations of simulated pupil-function bead stacks: the beads found and rejected, the
// registration, the width curves against the free-width fits, the 3D Gaussian's z errors with the
// calibration on pupil spots, the spline's samples, and refused stacks.
#include "DeviceTest.h"
#include "calibration/CalibrationTestSupport.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include <gmock/gmock.h>

namespace pinpoint::testing {
namespace {

double CurveAt(const Gauss3D_AxisCalibration& a, double z) {
  const double dz = z - a.gamma, d2 = double(a.d) * a.d;
  return a.sigma0 * std::sqrt(1 + dz * dz / d2 + a.A * dz * dz * dz / d2);
}

struct Calibrated {
  BeadStack stack;
  CalibrationPtr calibration;
  BeadCalibrationSummary summary{};
};

Calibrated Calibrate(BeadStack stack, BeadCalibrationSettings settings) {
  Calibrated c{std::move(stack), nullptr, {}};
  const std::vector<float> pixels = c.stack.Floats();
  c.calibration.reset(BeadCalibration_Compute(pixels.data(), c.stack.config.width, c.stack.config.height,
                                              c.stack.config.numFrames, &settings));
  EXPECT_TRUE(c.calibration) << GetLastErrorMessage();
  if (c.calibration) EXPECT_EQ(BeadCalibration_GetSummary(c.calibration.get(), &c.summary), 1);
  return c;
}

// 12 separated beads of 5000 photons: every one used, centres and z offsets registered.
TEST(BeadCalibration, FindsAndRegistersSeparatedBeads) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  for (float spread : {0.0f, 0.1f}) {
    SCOPED_TRACE(spread);
    BeadStack stack = SimulateBeads(12, 5000, 3, 16, spread);
    Calibrated c = Calibrate(stack, SettingsFor(stack));
    ASSERT_TRUE(c.calibration);
    EXPECT_EQ(c.summary.candidates, 12);
    EXPECT_EQ(c.summary.beadsUsed, 12);
    std::vector<float> beads(5 * 12);
    ASSERT_EQ(BeadCalibration_GetBeads(c.calibration.get(), beads.data(), 12), 12);
    // Truth of frame 0: bead positions; z offsets relative to their mean.
    double meanOffset = 0;
    for (int b = 0; b < 12; ++b) meanOffset += c.stack.truth[size_t(b)].z - c.stack.config.zStart;
    meanOffset /= 12;
    for (int b = 0; b < 12; ++b) {
      const GroundTruthSpot& t = c.stack.truth[size_t(b)];
      const float* found = nullptr;
      for (int i = 0; i < 12; ++i)
        if (std::hypot(beads[5 * i] - t.x, beads[5 * i + 1] - t.y) < 1) found = &beads[5 * i];
      ASSERT_NE(found, nullptr) << "bead at " << t.x << ", " << t.y;
      // 5000 photons a frame over 25 frames: the centre to a few hundredths of a pixel.
      EXPECT_NEAR(found[0], t.x, 0.05);
      EXPECT_NEAR(found[1], t.y, 0.05);
      // The z registration to a tenth of the 50 nm frame step.
      EXPECT_NEAR(found[2], (t.z - c.stack.config.zStart) - meanOffset, 0.005);
      EXPECT_EQ(found[4], 0.0f);
    }
  }
}

// Width curves against the free-width fits of every bead in every frame: over the 3D Gaussian's
// z range (+-0.3 um) the curve lies within three standard deviations of each frame's fits (four
// numbers a curve cannot follow a non-Gaussian PSF's widths exactly; further from focus the pupil
// PSF's rings make the widths grow faster than the curve). The astigmatism puts the
// x focus above and the y focus below the stack's centre, symmetrically for a pure astigmatism.
TEST(BeadCalibration, WidthCurvesMatchTheFreeWidthFits) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  for (uint32_t seed : {3u, 8u}) {
    SCOPED_TRACE(seed);
    BeadStack stack = SimulateBeads(12, 5000, seed);
    Calibrated c = Calibrate(stack, SettingsFor(stack));
    ASSERT_TRUE(c.calibration);
    std::vector<float> widths(size_t(c.summary.numFrames) * 6);
    ASSERT_EQ(BeadCalibration_GetWidths(c.calibration.get(), widths.data()), 1);
    int checked = 0;
    for (int m = 0; m < c.summary.numFrames; ++m) {
      const float* row = widths.data() + 6 * m;
      EXPECT_NEAR(row[0], -0.6 + 0.05 * m, 1e-5);
      if (std::fabs(row[0]) > 0.3f + 1e-4f) continue;
      ASSERT_GE(row[5], 10) << "z " << row[0];
      EXPECT_LE(std::fabs(row[1] - CurveAt(c.summary.gauss3D.x, row[0])), 3 * row[3]) << "x at z " << row[0];
      EXPECT_LE(std::fabs(row[2] - CurveAt(c.summary.gauss3D.y, row[0])), 3 * row[4]) << "y at z " << row[0];
      ++checked;
    }
    EXPECT_EQ(checked, 13);
    EXPECT_GT(c.summary.gauss3D.x.gamma, 0.1f);
    EXPECT_LT(c.summary.gauss3D.y.gamma, -0.1f);
    EXPECT_NEAR(c.summary.gauss3D.x.gamma, -c.summary.gauss3D.y.gamma, 0.03);
    EXPECT_NEAR(c.summary.gauss3D.x.sigma0, c.summary.gauss3D.y.sigma0, 0.05);
    // The spline describes the beads better than the Gaussian; both residuals are relative.
    EXPECT_LT(c.summary.splineResidual, c.summary.gaussResidual);
    EXPECT_GT(c.summary.splineResidual, 0.0f);
  }
}

// Poisson pupil spots (2000 photons, bg 10) fitted with the astigmatic Gaussian of the
// calibration: within +-250 nm of focus the z errors are those of a Gaussian model of a non-Gaussian
// PSF, a bias of at most tens of nm and a spread within twice the bound. The same fits with the
// axes of the calibration swapped (the astigmatism's sign wrong) miss by about twice z.
TEST(BeadCalibration, GaussianFitsOfPupilSpotsHaveTheExpectedZErrors) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  BeadStack stack = SimulateBeads(12, 5000, 3);
  Calibrated c = Calibrate(stack, SettingsFor(stack));
  ASSERT_TRUE(c.calibration);
  PupilPSFParams p = AstigmaticPupil();
  p.roisize = 13;
  p.gridSize = 512;  // a field of 12.8 um
  PupilPSF* pupil = PupilPSF_Create(&p);
  ASSERT_NE(pupil, nullptr) << GetLastErrorMessage();
  Gauss3D_Calibration swapped{c.summary.gauss3D.y, c.summary.gauss3D.x};
  PSF* gauss = Gauss_CreatePSF_XYZIBg(13, &c.summary.gauss3D, false);
  PSF* wrong = Gauss_CreatePSF_XYZIBg(13, &swapped, false);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> offset(-0.5f, 0.5f);
  const int n = 200;
  for (float z : {-250.0f, -150.0f, -50.0f, 50.0f, 150.0f, 250.0f}) {
    SCOPED_TRACE(z);
    std::vector<float> xyz;
    for (int i = 0; i < n; ++i) xyz.insert(xyz.end(), {6 + offset(rng), 6 + offset(rng), z});
    std::vector<float> images(size_t(n) * 169);
    ASSERT_EQ(PupilPSF_Compute(pupil, n, xyz.data(), images.data(), 0), 1);
    for (float& v : images) v = float(std::poisson_distribution<int>(2000 * v + 10)(rng));
    for (PSF* psf : {gauss, wrong}) {
      std::vector<float> results(size_t(n) * 21);
      PSF_ComputeMLEResults(psf, n, images.data(), nullptr, nullptr, nullptr, 100, 0.1f, results.data(), nullptr, 0);
      double sum = 0, sq = 0, crlb = 0;
      for (int i = 0; i < n; ++i) {
        const float* r = results.data() + 21 * i;
        const double e = r[2] * 1000 - z;
        sum += e, sq += e * e, crlb += r[12] * 1000;
      }
      const double bias = sum / n, sd = std::sqrt(sq / n - bias * bias);
      if (psf == gauss) {
        EXPECT_LE(std::fabs(bias), 30);
        EXPECT_LE(sd, 2 * crlb / n);
      } else {
        EXPECT_GT(std::fabs(bias), std::fabs(z));
      }
    }
  }
  PSF_Delete(gauss);
  PSF_Delete(wrong);
  PupilPSF_Destroy(pupil);
}

// The spline's samples: (roisize f + 1)^2 per frame, normalised so that the ROI's camera pixels
// hold 1 in the brightest frame, peaked on the middle sample at focus; its coefficients reproduce
// the samples through a spline PSF (the PSF's image of an emitter on the centre pixel at a sample
// plane's z is the camera-pixel subsample of that plane).
TEST(BeadCalibration, SplineSamplesAndCoefficients) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  BeadStack stack = SimulateBeads(12, 5000, 3);
  Calibrated c = Calibrate(stack, SettingsFor(stack));
  ASSERT_TRUE(c.calibration);
  const BeadCalibrationSummary& s = c.summary;
  ASSERT_EQ(s.splineNx, 26);
  ASSERT_EQ(s.samplesPerPixel, 2);
  const int ns = s.splineNx + 1, planes = s.splineNz + 1;
  EXPECT_GE(planes, 21);
  std::vector<float> samples(size_t(ns) * ns * planes), coefficients(size_t(s.splineNx) * s.splineNx * s.splineNz * 64);
  ASSERT_EQ(BeadCalibration_GetSplineSamples(c.calibration.get(), samples.data()), 1);
  ASSERT_EQ(BeadCalibration_GetSplineCoefficients(c.calibration.get(), coefficients.data()), 1);
  double brightest = 0;
  for (int m = 0; m < planes; ++m) {
    double total = 0;
    for (int j = 1; j < ns; j += 2)
      for (int i = 1; i < ns; i += 2) total += samples[(size_t(m) * ns + j) * ns + i];
    brightest = std::max(brightest, total);
  }
  EXPECT_NEAR(brightest, 1.0, 1e-4);
  const int focus = int(std::lround((0 - s.splineZStart) / s.splineZStep));
  const float* plane = samples.data() + size_t(focus) * ns * ns;
  EXPECT_EQ(std::max_element(plane, plane + ns * ns) - plane, (ns / 2) * ns + ns / 2);
  SplineCalibration spline{coefficients.data(), s.splineNx, s.splineNy, s.splineNz, s.splineZStart, s.splineZStep, 2};
  PSF* psf = Spline_CreatePSF(&spline, 13, false);
  ASSERT_NE(psf, nullptr) << GetLastErrorMessage();
  const float theta[5] = {6, 6, s.splineZStart + focus * s.splineZStep, 1, 0};
  std::vector<float> ev(169);
  PSF_ComputeExpectedValue(psf, 1, theta, nullptr, nullptr, ev.data());
  for (int r = 0; r < 13; ++r)
    for (int col = 0; col < 13; ++col)
      EXPECT_NEAR(ev[size_t(r) * 13 + col], plane[(size_t(2 * r + 1)) * ns + 2 * col + 1], 1e-5);
  PSF_Delete(psf);
}

// The calibration's spline as a fit model: Poisson pupil spots (2000 photons, bg 10) fitted with
// the spline of 16 bright beads (50 000 photons a frame, so the averaged stack's own noise is small)
// have |z bias| within 5 nm and std / CRLB within 1.2 in x and z from -400 to 400 nm (300 spots per
// z: the std's relative standard error is 4 %, the bias's about a tenth of the bound). The beads
// sit at random sub-pixel positions, so this holds only if their registration and resampling do.
TEST(BeadCalibration, SplineFitsPupilSpotsAtTheBound) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  BeadStack stack = SimulateBeads(16, 50000, 3, 14);
  Calibrated c = Calibrate(stack, SettingsFor(stack));
  ASSERT_TRUE(c.calibration);
  const BeadCalibrationSummary& s = c.summary;
  std::vector<float> coefficients(size_t(s.splineNx) * s.splineNy * s.splineNz * 64);
  ASSERT_EQ(BeadCalibration_GetSplineCoefficients(c.calibration.get(), coefficients.data()), 1);
  const SplineCalibration spline{coefficients.data(), s.splineNx, s.splineNy, s.splineNz,
                                 s.splineZStart, s.splineZStep, s.samplesPerPixel};
  PSF* psf = Spline_CreatePSF(&spline, 13, false);
  ASSERT_NE(psf, nullptr) << GetLastErrorMessage();
  PupilPSFParams p = AstigmaticPupil();
  p.roisize = 13;
  p.gridSize = 512;
  PupilPSF* pupil = PupilPSF_Create(&p);
  ASSERT_NE(pupil, nullptr) << GetLastErrorMessage();
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> offset(-0.5f, 0.5f);
  const int n = 300;
  for (float z = -400; z <= 400; z += 100) {
    SCOPED_TRACE(z);
    std::vector<float> xyz;
    for (int i = 0; i < n; ++i) xyz.insert(xyz.end(), {6 + offset(rng), 6 + offset(rng), z});
    std::vector<float> images(size_t(n) * 169), results(size_t(n) * 21);
    ASSERT_EQ(PupilPSF_Compute(pupil, n, xyz.data(), images.data(), 0), 1);
    for (float& v : images) v = float(std::poisson_distribution<int>(2000 * v + 10)(rng));
    PSF_ComputeMLEResults(psf, n, images.data(), nullptr, nullptr, nullptr, 100, 0.1f, results.data(), nullptr, 0);
    double sz = 0, szz = 0, cz = 0, sx = 0, sxx = 0, cx = 0;
    for (int i = 0; i < n; ++i) {
      const float* r = results.data() + 21 * i;
      const double ez = r[2] * 1000 - z, ex = r[0] - xyz[3 * size_t(i)];
      sz += ez, szz += ez * ez, cz += r[12] * 1000, sx += ex, sxx += ex * ex, cx += r[10];
    }
    const double bias = sz / n;
    EXPECT_LE(std::fabs(bias), 5);
    EXPECT_LE(std::sqrt(szz / n - bias * bias) / (cz / n), 1.2);
    EXPECT_LE(std::sqrt(sxx / n - (sx / n) * (sx / n)) / (cx / n), 1.2);
  }
  PSF_Delete(psf);
  PupilPSF_Destroy(pupil);
}

// Overlapping pairs and dim beads are found and rejected; the rest calibrate. The same seed
// places the beads of two stacks alike: the beads right of x = 60 are taken from the stack of 400
// photons (dim beside the others' 5000), and bead 0's light is added again 5 pixels right and below
// it (an overlapping pair).
TEST(BeadCalibration, RejectsOverlappingAndDimBeads) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  const BeadStack bright = SimulateBeads(12, 5000, 3), faint = SimulateBeads(12, 400, 3);
  const int w = bright.config.width, h = bright.config.height, frames = bright.config.numFrames;
  std::vector<float> pixels = bright.Floats();
  int dimBeads = 0, overlapping = 2;
  const GroundTruthSpot b0 = bright.truth[0];
  for (int b = 1; b < 12; ++b) {
    const GroundTruthSpot& t = bright.truth[size_t(b)];
    ASSERT_EQ(t.x, faint.truth[size_t(b)].x);
    // A bead whose ROI (13 pixels) overlaps the copy's is rejected with it.
    if (std::max(std::fabs(std::round(t.x) - std::round(b0.x + 5)), std::fabs(std::round(t.y) - std::round(b0.y + 5))) < 13) {
      ++overlapping;
      continue;
    }
    if (t.x <= 60) continue;
    ++dimBeads;
    for (int k = 0; k < frames; ++k)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          if (std::hypot(x - t.x, y - t.y) < 8) {
            const size_t i = (size_t(k) * h + y) * w + x;
            pixels[i] = float(faint.counts[i]);
          }
  }
  ASSERT_GE(dimBeads, 2);
  ASSERT_LE(dimBeads, 5);
  for (int k = 0; k < frames; ++k)
    for (int y = 5; y < h; ++y)
      for (int x = 5; x < w; ++x)
        if (std::hypot(x - 5 - b0.x, y - 5 - b0.y) < 8) {
          const size_t i = (size_t(k) * h + y) * w + x;
          pixels[i] += float(bright.counts[(size_t(k) * h + y - 5) * w + x - 5]) - 110;
        }
  BeadCalibrationSettings settings = SettingsFor(bright);
  CalibrationPtr c(BeadCalibration_Compute(pixels.data(), w, h, frames, &settings));
  ASSERT_TRUE(c) << GetLastErrorMessage();
  BeadCalibrationSummary s;
  ASSERT_EQ(BeadCalibration_GetSummary(c.get(), &s), 1);
  EXPECT_EQ(s.candidates, 13);
  EXPECT_EQ(s.rejectedOverlap, overlapping);
  EXPECT_EQ(s.rejectedDim, dimBeads);
  EXPECT_EQ(s.rejectedBorder, 0);
  EXPECT_EQ(s.beadsUsed, 13 - overlapping - dimBeads);
  std::vector<float> beads(5 * 13);
  ASSERT_EQ(BeadCalibration_GetBeads(c.get(), beads.data(), 13), 13);
  for (int i = 0; i < 13; ++i)
    if (beads[5 * i + 4] == 3.0f) EXPECT_GT(beads[5 * i], 60) << "a dim bead left of x = 60";
}

// Refused stacks: one message each, no calibration.
TEST(BeadCalibration, RefusesUnusableStacks) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  const BeadStack stack = SimulateBeads(12, 5000, 3);
  const int w = stack.config.width, h = stack.config.height, frames = stack.config.numFrames;
  const BeadCalibrationSettings good = SettingsFor(stack);
  // Every bead with a partner 5 pixels away: nothing left.
  std::vector<float> pairs = stack.Floats();
  for (int k = 0; k < frames; ++k)
    for (int y = 5; y < h; ++y)
      for (int x = 5; x < w; ++x) pairs[(size_t(k) * h + y) * w + x] += float(stack.counts[(size_t(k) * h + y - 5) * w + x - 5]) - 110;
  std::vector<float> flat(size_t(w) * h * frames, 110.0f), nonFinite = stack.Floats();
  nonFinite[(size_t(3) * h + 7) * w + 9] = NAN;
  BeadCalibrationSettings wrongStep = good, badRoi = good;
  wrongStep.zStep = 0.05f / 1000;  // nm given as um
  badRoi.roisize = 12;
  struct Case {
    const char* name;
    const std::vector<float>* pixels;
    int frames;
    const BeadCalibrationSettings* settings;
    const char* message;
  } cases[] = {
      {"overlapping pairs", &pairs, frames, &good, "no usable bead in the stack: 24 candidates"},
      {"no bead", &flat, frames, &good, "no usable bead in the stack: 0 candidates"},
      {"non-finite pixel", &nonFinite, frames, &good, "pixel (x 9, y 7) of frame 3 is not finite"},
      {"z step", &nonFinite, frames, &wrongStep, "is not finite"},
      {"z step 1000 times too small", &flat, frames, &wrongStep, "no usable bead"},
      {"even roisize", &flat, frames, &badRoi, "roisize must be odd"},
      {"too few frames", &flat, 4, &good, "at least 5 frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLastError();
    CalibrationPtr cal(BeadCalibration_Compute(c.pixels->data(), w, h, c.frames, c.settings));
    EXPECT_FALSE(cal);
    EXPECT_THAT(std::string(GetLastErrorMessage()), ::testing::HasSubstr(c.message));
  }
  // The z step that disagrees with the stack: the widths change over a focal depth 1000 times too
  // small for any microscope.
  const std::vector<float> pixels = stack.Floats();
  ClearLastError();
  CalibrationPtr cal(BeadCalibration_Compute(pixels.data(), w, h, frames, &wrongStep));
  EXPECT_FALSE(cal);
  EXPECT_THAT(std::string(GetLastErrorMessage()), ::testing::HasSubstr("the z step disagrees with the stack"));
  EXPECT_EQ(BeadCalibration_GetSummary(nullptr, nullptr), 0);
  EXPECT_EQ(BeadCalibration_GetBeads(nullptr, nullptr, 0), -1);
}


// The spline of a calibration as a fit model, and pupil spots to fit it to (ROI 13).
struct SplineFitter {
  std::vector<float> coefficients;
  PSF* psf = nullptr;
  PupilPSF* pupil = nullptr;
  SplineCalibration spline{};
  double unit = 0;  // the light of a unit-photon pupil spot in the ROI at the spline's brightest plane

  explicit SplineFitter(const Calibrated& c) {
    const BeadCalibrationSummary& s = c.summary;
    coefficients.resize(size_t(s.splineNx) * s.splineNy * s.splineNz * 64);
    EXPECT_EQ(BeadCalibration_GetSplineCoefficients(c.calibration.get(), coefficients.data()), 1);
    spline = {coefficients.data(), s.splineNx, s.splineNy, s.splineNz, s.splineZStart, s.splineZStep, s.samplesPerPixel};
    psf = Spline_CreatePSF(&spline, 13, false);
    EXPECT_NE(psf, nullptr) << GetLastErrorMessage();
    PupilPSFParams p = AstigmaticPupil();
    p.roisize = 13;
    p.gridSize = 512;
    pupil = PupilPSF_Create(&p);
    EXPECT_NE(pupil, nullptr) << GetLastErrorMessage();
    // The spline holds 1 in the ROI at its brightest plane (its intensity unit).
    std::vector<float> xyz;
    for (int m = 0; m <= s.splineNz; ++m) xyz.insert(xyz.end(), {6, 6, 1000 * (s.splineZStart + m * s.splineZStep)});
    const std::vector<float> images = Images(xyz);
    for (int m = 0; m <= s.splineNz; ++m) {
      double total = 0;
      for (int i = 0; i < 169; ++i) total += images[size_t(m) * 169 + i];
      unit = std::max(unit, total);
    }
  }
  ~SplineFitter() {
    PSF_Delete(psf);
    PupilPSF_Destroy(pupil);
  }
  std::vector<float> Images(const std::vector<float>& xyz) const {
    std::vector<float> images(xyz.size() / 3 * 169);
    EXPECT_EQ(PupilPSF_Compute(pupil, int(xyz.size() / 3), xyz.data(), images.data(), 0), 1) << GetLastErrorMessage();
    return images;
  }
  // 21 floats per spot: estimate, CRLB, ... (PSF_ComputeMLEResults).
  std::vector<float> Fit(const std::vector<float>& images) const {
    const int n = int(images.size() / 169);
    std::vector<float> results(size_t(n) * 21);
    PSF_ComputeMLEResults(psf, n, images.data(), nullptr, nullptr, nullptr, 100, 0.1f, results.data(), nullptr, 0);
    return results;
  }
};

// The background of bright beads: 16 beads of 50 000 photons a frame, whose own far-field light
// (some 5-10 % of a spot lies beyond 6-9 pixels, falling off as 1/r^3) outweighs the camera's
// background of 10 in the ring of the padded ROI, most of all in defocused frames. Noise-free
// pupil spots (2000 photons, bg 10) fitted with the calibrated spline must give back their
// background and intensity: a background taken from the ring frame by frame cuts the tails off
// the spline, and the fits of these spots put 3-9 % into the background (10.3 at focus to 10.9 at
// -500 nm) and take 2-3 % off the intensity. The spots carry no noise, so what remains is the calibration's: its photon noise
// moves the fitted bg by about 2000 photons times the samples' noise averaged over the ROI
// (~1e-6 of the light a pixel), 0.03 % of bg, and the far-field model of the bead's tails leaves
// a few tenths of a percent; the tolerances are 1 % for the means over z and 2 % at every z.
TEST(BeadCalibration, SplineFitsGiveBackBackgroundAndIntensity) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  BeadStack stack = SimulateBeads(16, 50000, 3, 14);
  Calibrated c = Calibrate(stack, SettingsFor(stack));
  ASSERT_TRUE(c.calibration);
  SplineFitter fitter(c);
  ASSERT_TRUE(fitter.psf && fitter.pupil);
  const double photons = 2000, bg = 10;
  double bgSum = 0, intensitySum = 0;
  int count = 0;
  for (float z = -500; z <= 500; z += 100) {
    SCOPED_TRACE(z);
    std::vector<float> xyz;
    for (float dx : {-0.4f, -0.15f, 0.1f, 0.35f})
      for (float dy : {-0.3f, 0.0f, 0.3f}) xyz.insert(xyz.end(), {6 + dx, 6 + dy, z});
    std::vector<float> images = fitter.Images(xyz);
    for (float& v : images) v = float(photons * v + bg);
    const std::vector<float> results = fitter.Fit(images);
    const int n = int(xyz.size() / 3);
    double zBg = 0, zIntensity = 0;
    for (int i = 0; i < n; ++i) {
      const float* r = results.data() + 21 * size_t(i);
      EXPECT_NEAR(r[2] * 1000, z, 10);
      zBg += r[4], zIntensity += r[3] / (photons * fitter.unit);
    }
    EXPECT_NEAR(zBg / n, bg, 0.02 * bg);
    EXPECT_NEAR(zIntensity / n, 1.0, 0.02);
    bgSum += zBg, intensitySum += zIntensity, count += n;
  }
  EXPECT_NEAR(bgSum / count, bg, 0.01 * bg);
  EXPECT_NEAR(intensitySum / count, 1.0, 0.01);
}

// Dim beads: 12 beads of 5000 photons a frame (a tenth of the bright stack's light). The averaged
// stack's own photon noise then spoils z: fitted with a spline of the plain average (and the
// background of each frame's ring), 2000-photon spots (bg 10) have a z std above 1.15 times the
// bound at every z here (1.15-1.4 against the pupil PSF's own bound in
// bench/spline_calibration_accuracy.py). The calibration smooths the samples along z as far as
// their noise calls for, which brings it to 1.0-1.15 (1.06 in the median of the bench's bands).
// 300 spots per z: the std's relative standard error is 4 %. The background and intensity of the
// same fits average within 1.5 % of the truth (each fit's bg has a bound of ~0.3, the mean of
// 2700 of ~0.006; the dim calibration's own noise moves it by ~0.5 %).
TEST(BeadCalibration, DimBeadsCalibrateASplineThatFitsAtTheBound) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  BeadStack stack = SimulateBeads(12, 5000, 3);
  Calibrated c = Calibrate(stack, SettingsFor(stack));
  ASSERT_TRUE(c.calibration);
  SplineFitter fitter(c);
  ASSERT_TRUE(fitter.psf && fitter.pupil);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> offset(-0.5f, 0.5f);
  const int n = 300;
  const double photons = 2000, bg = 10;
  double bgSum = 0, intensitySum = 0;
  int count = 0;
  for (float z = -400; z <= 400; z += 100) {
    SCOPED_TRACE(z);
    std::vector<float> xyz;
    for (int i = 0; i < n; ++i) xyz.insert(xyz.end(), {6 + offset(rng), 6 + offset(rng), z});
    std::vector<float> images = fitter.Images(xyz);
    for (float& v : images) v = float(std::poisson_distribution<int>(photons * v + bg)(rng));
    const std::vector<float> results = fitter.Fit(images);
    double sz = 0, szz = 0, cz = 0;
    for (int i = 0; i < n; ++i) {
      const float* r = results.data() + 21 * size_t(i);
      const double ez = r[2] * 1000 - z;
      sz += ez, szz += ez * ez, cz += r[12] * 1000;
      bgSum += r[4], intensitySum += r[3] / (photons * fitter.unit), ++count;
    }
    const double bias = sz / n;
    EXPECT_LE(std::fabs(bias), 8);
    EXPECT_LE(std::sqrt(szz / n - bias * bias) / (cz / n), 1.15);
  }
  EXPECT_NEAR(bgSum / count, bg, 0.015 * bg);
  EXPECT_NEAR(intensitySum / count, 1.0, 0.015);
}

}  // namespace
}  // namespace pinpoint::testing
