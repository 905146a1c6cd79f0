// The movie localizer through its C interface: the CPU path and the device queue give the same rows
// for every model and camera form; what it refuses; what it counts; the row rule and the at-limit
// rule at their boundaries.
#include <gtest/gtest.h>

#include <pinpoint/pinpoint.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DeviceTest.h"
#include "localization/LocalizationRows.h"
#include "psf/Gauss2DModel.h"
#include "psf/Gauss3DModel.h"
#include "simulation/SimTestSupport.h"

namespace pinpoint::testing {
namespace {

// `unique_ptr` calls the deleter only for a non-null pointer, so a refused `Localizer_Create`
// leaves nothing to destroy, and a test that stops early at an `ASSERT` still frees its localizer.
struct LocalizerDeleter {
  void operator()(Localizer* l) const { Localizer_Destroy(l); }
};
using LocalizerHandle = std::unique_ptr<Localizer, LocalizerDeleter>;

// `pixels` holds the frames back to back without padding: frame f starts at index f * width *
// height, which is how the tests address a push in mid-movie.
struct Movie {
  int width = 0, height = 0, frames = 0;
  std::vector<uint16_t> pixels;
};

Movie Simulate(const MovieSimConfig& config, int frames) {
  SimHandle sim = CreateSim(config);
  // `EXPECT` rather than `ASSERT`, because the fatal form returns without a value and compiles
  // only in void functions.
  EXPECT_TRUE(sim) << GetLastErrorMessage();
  Movie m{config.width, config.height, frames, {}};
  for (int f = 0; f < frames; ++f) {
    const SimFrame frame = NextFrame(sim.get(), config);
    m.pixels.insert(m.pixels.end(), frame.pixels.begin(), frame.pixels.end());
  }
  return m;
}

// Rows stay in the order they were taken. The summary stays zeroed if the localizer could not be
// created.
struct LocalizerRun {
  std::vector<LocalizationRow> rows;
  LocalizerSummary summary{};
};

// Pushes the movie `chunk` frames at a time, taking rows as they come, then finishes.
LocalizerRun Localize(const LocalizerSettings& settings, const Movie& movie, int chunk = 7) {
  // Drops any message left by an earlier run, so that the text printed on a failure below belongs
  // to this one.
  ClearLastError();
  LocalizerHandle loc(Localizer_Create(&settings));
  EXPECT_TRUE(loc) << GetLastErrorMessage();
  LocalizerRun run;
  // The failure is already recorded. Returning an empty run keeps the null handle out of the calls
  // below.
  if (!loc) return run;
  std::vector<LocalizationRow> buffer(4096);
  // Calls until no rows come back. The buffer bounds the rows of one call, not of the run, so its
  // 4096 entries are no limit on the movie. A negative return ends the loop as well.
  auto take = [&] {
    for (int n; (n = Localizer_TakeRows(loc.get(), buffer.data(), int(buffer.size()))) > 0;)
      run.rows.insert(run.rows.end(), buffer.begin(), buffer.begin() + n);
  };
  const size_t framePixels = size_t(movie.width) * movie.height;
  for (int f = 0; f < movie.frames; f += chunk) {
    // The last push may be shorter: 40 frames in chunks of 7 go as five pushes of 7 and one of 5.
    const int n = std::min(chunk, movie.frames - f);
    // With a final argument of 1 the push is expected to take all n frames;
    // `QueuePushWithoutWaitTakesWhatFits` passes 0 and has to handle a partial push.
    EXPECT_EQ(Localizer_PushFrames(loc.get(), movie.pixels.data() + framePixels * f, FramePixel_U16, n, 1), n)
        << GetLastErrorMessage();
    take();
  }
  // Flush must come before the last `take`: frames still held back give their rows only now, and a
  // very short movie may give all of them here. The summary is read after it so that it covers the
  // whole movie.
  EXPECT_EQ(Localizer_Flush(loc.get()), 1) << GetLastErrorMessage();
  take();
  Localizer_GetSummary(loc.get(), &run.summary);
  return run;
}

// Sets only what follows from the frame size. The PSF width stays unset, to be measured from the
// movie, unless the test gives `sigma`.
LocalizerSettings Settings(const Movie& m) {
  LocalizerSettings s;
  Localizer_DefaultSettings(&s, m.width, m.height);
  return s;
}

// Compares bytes, not values within a tolerance: a difference in the last bit of one float fails,
// and so would 0.0 against -0.0. The size check comes first because the loop indexes `b` by the
// length of `a`. A failed `ASSERT` leaves this helper only; the calling test goes on.
void ExpectSameRows(const std::vector<LocalizationRow>& a, const std::vector<LocalizationRow>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i)
    ASSERT_EQ(std::memcmp(&a[i], &b[i], sizeof(LocalizationRow)), 0)
        << "row " << i << ": frame " << a[i].frame << " x " << a[i].x << " vs frame " << b[i].frame << " x " << b[i].x;
}

MovieSimConfig Blinking(uint32_t seed) {
  MovieSimConfig c = BlinkingWidthMovie(1.3f, seed);
  // The frame is not square, so exchanging width and height anywhere would change the rows.
  c.width = 64, c.height = 48, c.numEmitters = 25;
  return c;
}

struct PathCase {
  const char* name;
  // `maps` belongs to the caller because the settings keep bare pointers into it; it has to
  // outlive each localizer created from them.
  void (*adjust)(MovieSimConfig&, LocalizerSettings&, std::vector<float>& maps);
};

const PathCase kPathCases[] = {
    {"2D, width measured, scalar camera", [](MovieSimConfig&, LocalizerSettings& s, std::vector<float>&) {
       s.offset = 100, s.gain = 2, s.readNoise = 1;
     }},
    {"2D, width given, sCMOS maps", [](MovieSimConfig& c, LocalizerSettings& s, std::vector<float>& maps) {
       const size_t n = size_t(c.width) * c.height;
       // One vector holds three planes of n values: offset from 0, gain from n, variance from 2n.
       // It is sized before the pointers are taken, since a later resize could move the storage.
       maps.resize(3 * n);
       // Pixel 9 gets offset 102 (9 % 7 = 2) and gain 2.04 (9 % 5 = 4). The width of 64 is a
       // multiple of neither 7 nor 5, so the pattern shifts from row to row and a misplaced map
       // shows.
       for (size_t i = 0; i < n; ++i) maps[i] = 100 + float(i % 7), maps[n + i] = 2 + 0.01f * float(i % 5), maps[2 * n + i] = 1;
       s.offsetMap = maps.data(), s.gainMap = maps.data() + n, s.varianceMap = maps.data() + 2 * n;
       s.sigma = 1.3f;
     }},
    {"3D", [](MovieSimConfig& c, LocalizerSettings& s, std::vector<float>&) {
       // Changes the simulated movie as well as the fit, and the fit gets the calibration of the
       // simulator's own configuration.
       c.astigmatic = 1;
       s.model = LocalizerModel_Gauss3D;
       s.calibration = c.calibration;
       s.offset = 100, s.gain = 2, s.readNoise = 1;
     }},
    {"2D free sigma", [](MovieSimConfig&, LocalizerSettings& s, std::vector<float>&) {
       s.model = LocalizerModel_Gauss2DFreeSigma, s.sigma = 1.6f, s.offset = 100, s.gain = 2, s.readNoise = 1;
     }},
    {"keep all, given threshold", [](MovieSimConfig&, LocalizerSettings& s, std::vector<float>&) {
       // With `keepAll` set, rows that fail the row rule may stay in the output, which is why the
       // test skips its `Localizer_KeepsRow` check for this case.
       s.offset = 100, s.gain = 2, s.readNoise = 1, s.sigma = 1.3f, s.threshold = 4, s.keepAll = 1;
     }},
};

TEST(Localizer, CpuPathAndQueueGiveTheSameRows) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  for (const PathCase& c : kPathCases) {
    SCOPED_TRACE(c.name);
    MovieSimConfig config = Blinking(7);
    LocalizerSettings s{};
    Localizer_DefaultSettings(&s, config.width, config.height);
    std::vector<float> maps;
    // Runs after the defaults, which would overwrite its changes, and before `Simulate`, because a
    // case may change the movie too.
    c.adjust(config, s, maps);
    const Movie movie = Simulate(config, 40);
    const LocalizerRun cpu = Localize(s, movie);
    s.device = LocalizerDevice_Queue;
    // Only the device and the chunk size differ from the CPU run, 3 frames a push instead of 7.
    const LocalizerRun queue = Localize(s, movie, 3);
    // Two empty runs would compare equal; this demands more than 5 rows a frame on average over
    // the 40 frames.
    EXPECT_GT(cpu.rows.size(), 200u);
    ExpectSameRows(cpu.rows, queue.rows);
    EXPECT_EQ(cpu.summary.framesDone, 40);
    EXPECT_EQ(queue.summary.framesDone, 40);
    EXPECT_EQ(cpu.summary.fitsDropped, queue.summary.fitsDropped);
    // Frame numbers may repeat, as a frame has many spots, but must not go back, even where the
    // queue finishes frames out of order.
    for (size_t i = 1; i < cpu.rows.size(); ++i) ASSERT_LE(cpu.rows[i - 1].frame, cpu.rows[i].frame);
    if (!s.keepAll)
      for (const LocalizationRow& r : cpu.rows) ASSERT_TRUE(Localizer_KeepsRow(&r, movie.width, movie.height));
    if (s.model == LocalizerModel_Gauss2DFreeSigma) {
      // Each fit finds the width (1.3 px) from its start at 1.6 px.
      std::vector<float> widths;
      for (const LocalizationRow& r : cpu.rows) widths.push_back(r.sigmaX);
      // Partial sorting is enough for the median, which a few fits disturbed by neighbouring spots
      // hardly move.
      std::nth_element(widths.begin(), widths.begin() + widths.size() / 2, widths.end());
      EXPECT_NEAR(widths[widths.size() / 2], 1.3f, 0.03f);
    }
  }
}

TEST(Localizer, RowsDoNotDependOnHowFramesArePushed) {
  const Movie movie = Simulate(Blinking(3), 30);
  LocalizerSettings s = Settings(movie);
  // The width is not given, so the comparison also covers its measurement: pushing single frames
  // must lead to the same width as pushing all 30 at once.
  s.offset = 100, s.gain = 2;
  ExpectSameRows(Localize(s, movie, 1).rows, Localize(s, movie, 30).rows);
}

TEST(Localizer, StructuredIlluminationWithOneRelativeIntensityPerPattern) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  MovieSimConfig c = Blinking(11);
  c.dutyCycle = 1, c.numEmitters = 12, c.photons = 2000, c.background = 8, c.minSeparation = 8;
  c.numPatterns = 3;
  // The fourth value is 0, 2.0944 and 4.1888, steps of a third of a full turn; the other values
  // are the same in all three patterns.
  for (int p = 0; p < 3; ++p) c.patterns[p] = {1.1f, 0.3f, 0.9f, 2.0944f * float(p), 1.0f};
  const Movie movie = Simulate(c, 12);
  LocalizerSettings s = Settings(movie);
  s.model = LocalizerModel_Silm;
  s.patterns = c.patterns, s.numPatterns = 3;
  s.sigma = 1.3f, s.offset = 100, s.gain = 2, s.readNoise = 1;
  const LocalizerRun run = Localize(s, movie);
  // Windows of 3: frames 2 ... 11 close one.
  ASSERT_GT(run.rows.size(), 0u);
  // A row carries the number of the last frame of its window, so nothing can come before frame 2.
  EXPECT_EQ(run.rows.front().frame, 2);
  EXPECT_EQ(run.summary.frameWindow, 3);
  // Every emitter found near its position in every window, the background per frame.
  SimHandle sim = CreateSim(c);
  // The simulator that made the movie is gone. A second one from the same configuration stands in
  // for it, which relies on the emitter positions following from the configuration alone.
  std::vector<float> xyz(size_t(c.numEmitters) * 3);
  MovieSim_GetEmitters(sim.get(), xyz.data());
  int matched = 0;
  for (const LocalizationRow& r : run.rows) {
    for (int e = 0; e < c.numEmitters; ++e)
      if (std::hypot(r.x - xyz[3 * e], r.y - xyz[3 * e + 1]) < 0.3) ++matched;
    // The 0.25 is the read noise variance in photons: 1 count squared over the gain squared, 1 /
    // 4.
    EXPECT_NEAR(r.bg, 8.0f + 0.25f, 2.0f);  // the read noise enters as background of its variance
  }
  // 12 emitters in 10 windows make 120 possible matches, of which 108 must be found. Emitters are
  // at least 8 pixels apart, so a row within 0.3 pixels of one cannot count for another.
  EXPECT_GE(matched, int(0.9 * 10 * c.numEmitters));
}

TEST(Localizer, RefusesWhatItCannotRun) {
  // `message` is only a part of the expected text, enough to show that the refusal names the right
  // setting.
  struct Case {
    const char* name;
    void (*set)(LocalizerSettings&);
    const char* message;
  } cases[] = {
      {"roisize 5", [](LocalizerSettings& s) { s.roisize = 5; }, "smallest that works is 6"},
      {"roisize 3", [](LocalizerSettings& s) { s.roisize = 3; }, "smallest that works is 6"},
      {"gain 0", [](LocalizerSettings& s) { s.gain = 0; }, "gain"},
      {"NaN offset", [](LocalizerSettings& s) { s.offset = NAN; }, "offset"},
      {"negative read noise", [](LocalizerSettings& s) { s.readNoise = -1; }, "readNoise"},
      {"one map", [](LocalizerSettings& s) { static float m[64 * 64]; s.offsetMap = m; }, "all three"},
      {"NaN sigma", [](LocalizerSettings& s) { s.sigma = NAN; }, "sigma"},
      {"no streams", [](LocalizerSettings& s) { s.device = LocalizerDevice_Queue, s.numStreams = 0; }, "numStreams"},
      {"SILM without patterns", [](LocalizerSettings& s) { s.model = LocalizerModel_Silm; }, "patterns"},
      {"unknown model", [](LocalizerSettings& s) { s.model = 9; }, "model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalizerSettings s;
    // Each case starts from fresh defaults, so the one change made by `set` is the only cause for
    // a refusal.
    Localizer_DefaultSettings(&s, 64, 64);
    c.set(s);
    // Needed because cases can share a text: the message left by "roisize 5" would otherwise
    // satisfy "roisize 3".
    ClearLastError();
    EXPECT_EQ(Localizer_Create(&s), nullptr);
    EXPECT_NE(std::string(GetLastErrorMessage()).find(c.message), std::string::npos) << GetLastErrorMessage();
  }
}

TEST(Localizer, NonFinitePixelsAreRefusedNamingTheFrame) {
  LocalizerSettings s;
  Localizer_DefaultSettings(&s, 16, 16);
  s.sigma = 1.3f;
  LocalizerHandle loc(Localizer_Create(&s));
  std::vector<float> frames(3 * 256, 10.0f);
  // Index 17 in a frame 16 wide is column 1 of row 1, hence pixel (1, 1) in the message.
  frames[2 * 256 + 17] = NAN;
  ClearLastError();
  EXPECT_EQ(Localizer_PushFrames(loc.get(), frames.data(), FramePixel_F32, 3, 1), -1);
  EXPECT_NE(std::string(GetLastErrorMessage()).find("frame 2: pixel (1, 1) is nan"), std::string::npos)
      << GetLastErrorMessage();
  LocalizerSummary summary{};
  Localizer_GetSummary(loc.get(), &summary);
  // The push is refused as a whole: frames 0 and 1 are finite, yet they are not counted either.
  EXPECT_EQ(summary.framesPushed, 0);
}

TEST(Localizer, SpotsBeyondTheLimitAreCountedAndNoneAreLostByDefault) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  MovieSimConfig c = Blinking(5);
  c.width = c.height = 96, c.numEmitters = 60, c.dutyCycle = 1, c.minSeparation = 5;
  const Movie movie = Simulate(c, 4);
  LocalizerSettings s = Settings(movie);
  s.offset = 100, s.gain = 2, s.sigma = 1.3f;
  const LocalizerRun all = Localize(s, movie);
  EXPECT_EQ(all.summary.spotsDropped, 0);
  s.maxSpotsPerFrame = 10;
  const LocalizerRun limited = Localize(s, movie);
  // Over 4 frames this asks for more than 40 dropped spots a frame: of about 60 emitters, 10 are
  // kept and up to 50 dropped. The slack allows for emitters the detector does not separate.
  EXPECT_GT(limited.summary.spotsDropped, 4 * 40);
  EXPECT_LE(limited.rows.size(), 40u);
  // The default on the queue holds every spot too.
  s.maxSpotsPerFrame = 0, s.device = LocalizerDevice_Queue;
  // Setting the limit back to 0 restores the default, so these rows must match the unlimited CPU
  // run.
  ExpectSameRows(all.rows, Localize(s, movie).rows);
}

TEST(Localizer, AFlatMovieWithoutWidthGivesNoRowsAndANote) {
  Movie movie{32, 32, 25, std::vector<uint16_t>(32 * 32 * 25, 100)};
  LocalizerSettings s = Settings(movie);
  // Equal to the value of every pixel, so nothing is left once the offset is subtracted and there
  // is no spot to measure a width from.
  s.offset = 100;
  LocalizerHandle loc(Localizer_Create(&s));
  ASSERT_EQ(Localizer_PushFrames(loc.get(), movie.pixels.data(), FramePixel_U16, 25, 1), 25) << GetLastErrorMessage();
  ASSERT_EQ(Localizer_Flush(loc.get()), 1) << GetLastErrorMessage();
  LocalizationRow row;
  // Room for one row is enough, as a single row would already make the count nonzero. Push and
  // flush succeeded: finding nothing is no error, and the reason is given in the note instead.
  EXPECT_EQ(Localizer_TakeRows(loc.get(), &row, 1), 0);
  EXPECT_NE(std::string(Localizer_GetNote(loc.get())).find("could not be measured"), std::string::npos);
  LocalizerSummary summary{};
  ASSERT_EQ(Localizer_GetSummary(loc.get(), &summary), 1) << GetLastErrorMessage();
  EXPECT_EQ(summary.settings.sigmaSource, SigmaSource_Guessed) << "the guess is neither given nor measured";
}

TEST(Localizer, AMovieShorterThanTheResolvingFramesIsLocalizedAtFlush) {
  const Movie movie = Simulate(Blinking(9), 3);
  LocalizerSettings s = Settings(movie);
  s.offset = 100, s.gain = 2, s.sigma = 1.3f;
  // The default chunk of 7 exceeds the movie, so this is a single push of 3 frames followed by the
  // flush.
  const LocalizerRun run = Localize(s, movie);
  EXPECT_EQ(run.summary.framesDone, 3);
  EXPECT_GT(run.rows.size(), 10u);
}

TEST(Localizer, QueuePushWithoutWaitTakesWhatFits) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  const Movie movie = Simulate(Blinking(4), 200);
  LocalizerSettings s = Settings(movie);
  s.offset = 100, s.gain = 2, s.sigma = 1.3f, s.device = LocalizerDevice_Queue, s.numStreams = 1;
  LocalizerHandle loc(Localizer_Create(&s));
  const size_t framePixels = size_t(movie.width) * movie.height;
  int pushed = 0, fullSeen = 0;
  while (pushed < movie.frames) {
    const int n = Localizer_PushFrames(loc.get(), movie.pixels.data() + framePixels * pushed, FramePixel_U16,
                                       movie.frames - pushed, 0);
    // Also protects the loop: a return of -1 would move `pushed` backwards.
    ASSERT_GE(n, 0) << GetLastErrorMessage();
    // Adds 1 for each push that took fewer frames than offered. The next pass offers the rest,
    // without sleeping, until the queue has room.
    fullSeen += n < movie.frames - pushed;
    pushed += n;
  }
  // Without one partial push the queue was never full and the test would have shown nothing; 200
  // frames on a single stream are there to fill it.
  EXPECT_GT(fullSeen, 0);
  ASSERT_EQ(Localizer_Flush(loc.get()), 1);
  LocalizerSummary summary{};
  Localizer_GetSummary(loc.get(), &summary);
  EXPECT_EQ(summary.framesDone, movie.frames);
  EXPECT_EQ(summary.framesPushed, movie.frames);
}

// Flush in the middle of a movie, then new camera maps: each half localized with its own maps, as
// two localizers would, on both paths; frames keep counting across the flush.
TEST(Localizer, FlushAndNewCameraMapsMidMovie) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  const Movie movie = Simulate(Blinking(21), 40);
  const size_t n = size_t(movie.width) * movie.height;
  std::vector<float> first(3 * n), second(3 * n);
  for (size_t i = 0; i < n; ++i) {
    first[i] = 100, first[n + i] = 2, first[2 * n + i] = 1;
    // Pixel 13 gets offset 97 (13 % 11 = 2) and gain 1.82 (13 % 3 = 1). The values differ from the
    // uniform first maps, so a second half still using those would give other rows.
    second[i] = 95 + float(i % 11), second[n + i] = 1.8f + 0.02f * float(i % 3), second[2 * n + i] = 2;
  }
  Movie half = movie;
  half.frames = 20;
  half.pixels.resize(20 * n);
  Movie rest = half;
  // `rest` starts as a copy of `half` and so already has the size of 20 frames; frames 20 to 39
  // overwrite its pixels.
  std::copy(movie.pixels.begin() + long(20 * n), movie.pixels.end(), rest.pixels.begin());
  for (int device : {int(LocalizerDevice_Cpu), int(LocalizerDevice_Queue)}) {
    SCOPED_TRACE(device);
    LocalizerSettings s = Settings(movie);
    // Width and threshold are given, so neither is derived from the frames. Otherwise the separate
    // localizer for the second half could settle on other values than the one that saw both
    // halves.
    s.sigma = 1.3f, s.threshold = 5, s.device = device;
    s.offsetMap = first.data(), s.gainMap = first.data() + n, s.varianceMap = first.data() + 2 * n;
    std::vector<LocalizationRow> expected = Localize(s, half).rows;
    s.offsetMap = second.data(), s.gainMap = second.data() + n, s.varianceMap = second.data() + 2 * n;
    for (LocalizationRow r : Localize(s, rest).rows) {
      // The separate localizer counts from 0, while the continued one goes on at 20 after the
      // flush.
      r.frame += 20;
      expected.push_back(r);
    }

    s.offsetMap = first.data(), s.gainMap = first.data() + n, s.varianceMap = first.data() + 2 * n;
    LocalizerHandle loc(Localizer_Create(&s));
    std::vector<LocalizationRow> rows(1 << 14), got;
    auto take = [&] {
      for (int k; (k = Localizer_TakeRows(loc.get(), rows.data(), int(rows.size()))) > 0;)
        got.insert(got.end(), rows.begin(), rows.begin() + k);
    };
    ASSERT_EQ(Localizer_PushFrames(loc.get(), half.pixels.data(), FramePixel_U16, 20, 1), 20);
    ASSERT_EQ(Localizer_Flush(loc.get()), 1) << GetLastErrorMessage();
    take();
    ClearLastError();
    std::vector<float> bad = second;
    // The gain plane starts at n, so this is the gain of pixel 5, the pixel the message must name.
    bad[n + 5] = -2;  // a negative gain keeps the maps in force
    EXPECT_EQ(Localizer_SetCameraMaps(loc.get(), bad.data(), bad.data() + n, bad.data() + 2 * n), 0);
    EXPECT_NE(std::string(GetLastErrorMessage()).find("gainMap: pixel 5"), std::string::npos) << GetLastErrorMessage();
    ASSERT_EQ(Localizer_SetCameraMaps(loc.get(), second.data(), second.data() + n, second.data() + 2 * n), 1)
        << GetLastErrorMessage();
    ASSERT_EQ(Localizer_PushFrames(loc.get(), rest.pixels.data(), FramePixel_U16, 20, 1), 20);
    ASSERT_EQ(Localizer_Flush(loc.get()), 1);
    take();
    ExpectSameRows(expected, got);
  }
}

// The at-limit rule: on the bound, and 1e-5 px inside it, a position is held there; 0.01 px inside
// it is free. The same rule for the fit's own status and a queue record's.
TEST(Localizer, AtLimitRuleAtTheBoundary) {
  const int roisize = 7;
  // The bounds for a ROI of 7 are 2 and 6. The cases place the tolerance between 1e-5 and 0.01
  // pixels.
  const struct {
    float x;
    bool atLimit;
  } cases[] = {{2.0f, true}, {2.00001f, true}, {2.01f, false}, {3.5f, false}, {5.99999f, true}, {6.0f, true}};
  RowModel model;
  model.roisize = roisize, model.maxIterations = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    const Gauss2D_Model_XYIBg<float> fitModel{1.3f, roisize};
    EXPECT_EQ(fitModel.AtCoordinateLimit({{c.x, 3.0f, 500.0f, 2.0f}}), c.atLimit);
    // The same value as y, with x now free at 3, so each axis is tested alone.
    EXPECT_EQ(fitModel.AtCoordinateLimit({{3.0f, c.x, 500.0f, 2.0f}}), c.atLimit);
    EstimationResult4 r{};
    r.estimate[0] = c.x, r.estimate[1] = 3, r.estimate[2] = 500, r.estimate[3] = 2;
    // Ordinary bounds, and 5 iterations against a maximum of 100, leave the position as the only
    // thing that can change the status.
    for (float& b : r.crlb) b = 0.1f;
    r.iterations = 5;
    EXPECT_EQ(QueueRecordStatus(r, model), c.atLimit ? FitStatus_AtLimit : FitStatus_Converged);
  }
  EstimationResult5 r3{};
  // This record has z at index 2, which moves photons and background to 3 and 4. x and y are free
  // at 3, so the status can only come from z, 1e-5 below 0.3.
  r3.estimate[0] = r3.estimate[1] = 3, r3.estimate[2] = 0.3f - 1e-5f, r3.estimate[3] = 500, r3.estimate[4] = 2;
  for (float& b : r3.crlb) b = 0.1f;
  EXPECT_EQ(QueueRecordStatus(r3, model), FitStatus_AtLimit);
}

TEST(Localizer, RowRule) {
  LocalizationRow good{};
  good.x = 10, good.y = 5, good.photons = 300, good.crlbX = good.crlbY = 0.05f, good.crlbPhotons = 20, good.crlbBg = 1;
  const struct {
    const char* name;
    void (*spoil)(LocalizationRow&);
    bool kept;
  } cases[] = {
      {"good", [](LocalizationRow&) {}, true},
      {"singular", [](LocalizationRow& r) { r.status = FitStatus_Singular; }, false},
      {"infinite bound", [](LocalizationRow& r) { r.crlbX = INFINITY; }, false},
      {"negative photons", [](LocalizationRow& r) { r.photons = -0.34f; }, false},
      {"left of the frame", [](LocalizationRow& r) { r.x = -14.5f; }, false},
      {"on the last pixel", [](LocalizationRow& r) { r.x = 31.4f; }, true},
      {"below the frame", [](LocalizationRow& r) { r.y = 16.0f; }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that the changes do not add up.
    LocalizationRow r = good;
    c.spoil(r);
    // In a frame of 32 x 16, x = 31.4 still belongs to the last column, 31, while y = 16.0 is a
    // full pixel beyond the last row, 15.
    EXPECT_EQ(Localizer_KeepsRow(&r, 32, 16) != 0, c.kept) << c.name;
  }
}

}  // namespace
}  // namespace pinpoint::testing
