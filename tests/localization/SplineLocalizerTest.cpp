// The localizer with the cubic-spline model: rows of pupil-function movies (x, y, z, photons, bg,
// their bounds, status) on the CPU path, the same rows from the queue, sCMOS maps applied as for
// the Gaussians, and what it refuses.
#include <gtest/gtest.h>

#include <pinpoint/pinpoint.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DeviceTest.h"
#include "localization/PupilMovie.h"
#include "psf/SplineTestSupport.h"

namespace pinpoint::testing {
namespace {

struct LocalizerDeleter {
  void operator()(Localizer* l) const { Localizer_Destroy(l); }
};
using LocalizerHandle = std::unique_ptr<Localizer, LocalizerDeleter>;

// The spline of the movies' PSF: 16 x 16 pixels, planes every 50 nm over +-600 nm.
const TestSpline& Spline() {
  static const TestSpline spline = AstigmaticPupilSpline(16, 1, 600);
  return spline;
}

const PupilMovie& Movie() {
  static const PupilMovie movie = RenderPupilMovie(PupilMovieConfig{});
  return movie;
}

LocalizerSettings SplineSettings(const PupilMovie& m) {
  LocalizerSettings s;
  Localizer_DefaultSettings(&s, m.width, m.height);
  s.model = LocalizerModel_Spline;
  s.spline = &Spline().calibration;
  s.offset = 100, s.gain = 2;
  return s;
}

template <typename Pixel>
std::vector<LocalizationRow> Localize(const LocalizerSettings& s, const std::vector<Pixel>& pixels, int frames,
                                      int pixelType, LocalizerSummary* summary = nullptr) {
  ClearLastError();
  LocalizerHandle loc(Localizer_Create(&s));
  EXPECT_TRUE(loc) << GetLastErrorMessage();
  std::vector<LocalizationRow> rows;
  if (!loc) return rows;
  const size_t n = size_t(s.width) * s.height;
  for (int f = 0; f < frames; f += 5)
    EXPECT_EQ(Localizer_PushFrames(loc.get(), pixels.data() + n * f, pixelType, std::min(5, frames - f), 1),
              std::min(5, frames - f))
        << GetLastErrorMessage();
  EXPECT_EQ(Localizer_Flush(loc.get()), 1) << GetLastErrorMessage();
  std::vector<LocalizationRow> buffer(1024);
  for (int k; (k = Localizer_TakeRows(loc.get(), buffer.data(), int(buffer.size()))) > 0;)
    rows.insert(rows.end(), buffer.begin(), buffer.begin() + k);
  if (summary) Localizer_GetSummary(loc.get(), summary);
  return rows;
}

// The row nearest to each emitter of a frame, or null.
const LocalizationRow* Nearest(const std::vector<LocalizationRow>& rows, const PupilEmitter& e) {
  const LocalizationRow* best = nullptr;
  float bestD = 1.0f;  // pixels
  for (const LocalizationRow& r : rows) {
    if (r.frame != e.frame) continue;
    const float d = std::hypot(r.x - e.x, r.y - e.y);
    if (d < bestD) bestD = d, best = &r;
  }
  return best;
}

TEST(SplineLocalizer, CpuRowsFindEveryEmitterWithinItsBounds) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  const PupilMovie& movie = Movie();
  LocalizerSummary summary{};
  const std::vector<LocalizationRow> rows =
      Localize(SplineSettings(movie), movie.counts, movie.frames, FramePixel_U16, &summary);
  EXPECT_EQ(rows.size(), movie.truth.size());
  EXPECT_EQ(summary.settings.sigmaSource, SigmaSource_Given);
  // The default ROI: from the spline's width at focus, within the spline's 16 pixels.
  EXPECT_GE(summary.settings.detector.roisize, 7);
  EXPECT_LE(summary.settings.detector.roisize, 16);
  // Each emitter once, each coordinate within 4 of its own bound (192 emitters: an unbiased fit
  // exceeds that in x, y or z with a chance of about 4%).
  double zError2 = 0, zBound2 = 0;
  for (const PupilEmitter& e : movie.truth) {
    const LocalizationRow* r = Nearest(rows, e);
    ASSERT_NE(r, nullptr) << "emitter at " << e.x << ", " << e.y << " of frame " << e.frame;
    EXPECT_EQ(r->status, FitStatus_Converged);
    EXPECT_GT(r->crlbX, 0.0f);
    EXPECT_GT(r->crlbZ, 0.0f);
    EXPECT_LT(std::fabs(r->x - e.x), 4 * r->crlbX) << e.frame;
    EXPECT_LT(std::fabs(r->y - e.y), 4 * r->crlbY) << e.frame;
    EXPECT_LT(std::fabs(r->z * 1000 - e.zNm), 4 * r->crlbZ * 1000) << "z (nm) " << r->z * 1000 << " vs " << e.zNm;
    EXPECT_LT(std::fabs(r->photons - 2000), 5 * r->crlbPhotons + 0.03f * 2000);
    EXPECT_LT(std::fabs(r->bg - 10), 5 * r->crlbBg + 0.5f);
    EXPECT_EQ(r->sigmaX, 0.0f);
    zError2 += double(r->z * 1000 - e.zNm) * (r->z * 1000 - e.zNm);
    zBound2 += double(r->crlbZ * 1000) * (r->crlbZ * 1000);
  }
  // Over all emitters the z errors follow the bounds: a chi-square of n degrees within its 3 sigma.
  const double n = double(movie.truth.size());
  EXPECT_LT(zError2 / zBound2, 1 + 3 * std::sqrt(2 / n));
}

TEST(SplineLocalizer, QueueGivesTheCpuRows) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  const PupilMovie& movie = Movie();
  LocalizerSettings s = SplineSettings(movie);
  const std::vector<LocalizationRow> cpu = Localize(s, movie.counts, movie.frames, FramePixel_U16);
  s.device = LocalizerDevice_Queue;
  const std::vector<LocalizationRow> queue = Localize(s, movie.counts, movie.frames, FramePixel_U16);
  ASSERT_EQ(cpu.size(), queue.size());
  ASSERT_GT(cpu.size(), 0u);
  for (size_t i = 0; i < cpu.size(); ++i)
    ASSERT_EQ(std::memcmp(&cpu[i], &queue[i], sizeof(LocalizationRow)), 0) << "row " << i;
}

// Counts through per-pixel offsets and gains, localized with those maps, give the rows of the same
// photons through the scalar camera; without the maps they do not.
TEST(SplineLocalizer, CameraMapsApply) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  const PupilMovie& movie = Movie();
  const size_t n = size_t(movie.width) * movie.height;
  std::vector<float> offset(n), gain(n), variance(n, 0.0f);
  for (size_t i = 0; i < n; ++i) offset[i] = 90 + float(i % 13), gain[i] = 1.5f + 0.1f * float(i % 7);
  // The scalar camera's photons (counts - 100) / 2, through the maps.
  std::vector<float> mapped(movie.counts.size());
  for (size_t i = 0; i < mapped.size(); ++i)
    mapped[i] = offset[i % n] + gain[i % n] * (float(movie.counts[i]) - 100) / 2;
  for (int device : {LocalizerDevice_Cpu, LocalizerDevice_Queue}) {
    SCOPED_TRACE(device == LocalizerDevice_Cpu ? "CPU" : "queue");
    LocalizerSettings s = SplineSettings(movie);
    s.device = device;
    s.threshold = 20;  // the same detector threshold for both cameras
    const std::vector<LocalizationRow> scalar = Localize(s, movie.counts, movie.frames, FramePixel_U16);
    s.offset = 0, s.gain = 1;
    s.offsetMap = offset.data(), s.gainMap = gain.data(), s.varianceMap = variance.data();
    const std::vector<LocalizationRow> withMaps = Localize(s, mapped, movie.frames, FramePixel_F32);
    ASSERT_EQ(withMaps.size(), scalar.size());
    for (size_t i = 0; i < scalar.size(); ++i) {
      EXPECT_NEAR(withMaps[i].x, scalar[i].x, 1e-3);
      EXPECT_NEAR(withMaps[i].z, scalar[i].z, 1e-3);
      EXPECT_NEAR(withMaps[i].photons, scalar[i].photons, 0.5);
    }
    s.offsetMap = s.gainMap = s.varianceMap = nullptr;
    const std::vector<LocalizationRow> ignored = Localize(s, mapped, movie.frames, FramePixel_F32);
    double photons = 0;
    for (const LocalizationRow& r : ignored) photons += r.photons;
    EXPECT_GT(std::fabs(photons / double(std::max<size_t>(1, ignored.size())) - 2000), 300);
  }
}

TEST(SplineLocalizer, RefusesWhatItCannotFit) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  const PupilMovie& movie = Movie();
  std::vector<float> nan(Spline().coefficients);
  nan[64 * 5 + 3] = NAN;
  const SplineCalibration nanSpline{nan.data(), 16, 16, Spline().calibration.nz, -0.6f, 0.05f, 1};
  const SpotDetectorConfig wide{3, 9, 5, 18, 20, 1e30f};
  struct Case {
    const char* name;
    void (*adjust)(LocalizerSettings&, const SplineCalibration*, const SpotDetectorConfig*);
    std::string message;
  };
  const Case cases[] = {
      {"roisize", [](LocalizerSettings& s, const SplineCalibration*, const SpotDetectorConfig*) { s.roisize = 18; },
       "the fit ROI (18 x 18 pixels) is larger than the spline's ROI (16 x 16 pixels)"},
      {"detector", [](LocalizerSettings& s, const SplineCalibration*, const SpotDetectorConfig* d) { s.detector = d; },
       "the fit ROI (18 x 18 pixels) is larger than the spline's ROI (16 x 16 pixels)"},
      {"null", [](LocalizerSettings& s, const SplineCalibration*, const SpotDetectorConfig*) { s.spline = nullptr; },
       "spline is null"},
      {"nan", [](LocalizerSettings& s, const SplineCalibration* bad, const SpotDetectorConfig*) { s.spline = bad; },
       "spline: spline coefficient 3 (voxel 5) is not finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalizerSettings s = SplineSettings(movie);
    c.adjust(s, &nanSpline, &wide);
    ClearLastError();
    EXPECT_EQ(Localizer_Create(&s), nullptr);
    EXPECT_NE(std::string(GetLastErrorMessage()).find(c.message), std::string::npos) << GetLastErrorMessage();
  }
}

}  // namespace
}  // namespace pinpoint::testing
