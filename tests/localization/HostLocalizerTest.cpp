// The host localization pipeline through the C interface: its records equal the queue's for the
// same movie (2D with camera maps, 3D with ROIs reaching past the frame's edge), record by record;
// a uniform camera gives the records of its maps; frames without spots; the cap on spots per frame; concurrent calls; refused arguments.

#include "QueueRun.h"

#include "DeviceTest.h"
#include "detect/camera/sCMOS_CalibrationTransform.h"
#include "localization/HostLocalizer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pinpoint::testing {
namespace {

// Lets a unique_ptr release the localizer through the C interface, so a test that leaves early on
// a failed ASSERT still destroys it. unique_ptr skips the deleter for a null handle, which is what
// a refused creation leaves.
struct LocalizerDeleter {
  void operator()(HostLocalizer* h) const { HostLocalizer_Destroy(h); }
};
using LocalizerHandle = std::unique_ptr<HostLocalizer, LocalizerDeleter>;

// A record paired with its frame number. The host returns the numbers in a separate array and the
// queue is asked frame by frame; this common form lets ExpectSameRecords compare both.
template <typename RecordT>
struct FrameRecord {
  int frame;
  RecordT record;
};

// Runs one call with buffers sized for the worst case, every frame filled to the cap: 3 frames at
// 8 spots need 24 records. maxSpots must be the cap the localizer was created with, because a
// buffer smaller than frames times cap is refused. A refusal returns -1, which is reported here,
// and the result is then empty because the loop does not run.
template <typename RecordT>
std::vector<FrameRecord<RecordT>> Localize(HostLocalizer* localizer, const float* frames,
                                           int numFrames, int firstFrame, int maxSpots) {
  std::vector<RecordT> records(size_t(numFrames) * size_t(maxSpots));
  std::vector<int32_t> numbers(records.size());
  const int n = HostLocalizer_LocalizeFrames(localizer, frames, numFrames, firstFrame,
                                             records.data(),
                                             int64_t(records.size() * sizeof(RecordT)),
                                             numbers.data());
  EXPECT_GE(n, 0) << GetLastErrorMessage();
  std::vector<FrameRecord<RecordT>> out;
  for (int i = 0; i < n; ++i) out.push_back({numbers[size_t(i)], records[size_t(i)]});
  return out;
}

// Exact on the emulated device, which runs the same bodies on the same CPU; a GPU contracts
// multiply-adds differently, so there floats agree to a few units in the last place.
void ExpectSameFloat(float device, float host, const char* field) {
#if defined(PINPOINT_DEVICE_CUDA)
  // The tolerance is absolute up to magnitude 1 and relative above it: 1e-4 for a value of 0.2,
  // 0.025 for a value of 250.
  EXPECT_NEAR(host, device, 1e-4f * std::max(1.0f, std::fabs(device))) << field;
#else
  // Comparing bytes is stricter than ==: zeros of opposite sign differ, while NaNs with the same
  // bits agree.
  EXPECT_EQ(std::memcmp(&host, &device, sizeof(float)), 0) << field << ": host " << host
                                                           << ", queue " << device;
#endif
}

// Compares position by position, so both lists must be in the same order: by frame, then by spot
// within the frame. The ASSERTs return only from this helper; the calling test goes on, with the
// failure recorded.
template <typename RecordT>
void ExpectSameRecords(const std::vector<FrameRecord<RecordT>>& queue,
                       const std::vector<FrameRecord<RecordT>>& host) {
  ASSERT_EQ(host.size(), queue.size());
  // The number of fitted parameters comes from the record's own array, so the same loop serves the
  // 2D and the 3D record.
  constexpr int K = int(sizeof(RecordT{}.estimate) / sizeof(float));
  for (size_t i = 0; i < host.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i) + " of frame " + std::to_string(queue[i].frame));
    const RecordT &q = queue[i].record, &h = host[i].record;
    // Frame and corner are ASSERTs because a mismatch means the two lists hold different spots at
    // this index; comparing the fits after that would only add misleading failures.
    ASSERT_EQ(host[i].frame, queue[i].frame);
    ASSERT_EQ(h.roiPosition[0], q.roiPosition[0]);
    ASSERT_EQ(h.roiPosition[1], q.roiPosition[1]);
    EXPECT_EQ(h.iterations, q.iterations);
    for (int k = 0; k < K; ++k) {
      ExpectSameFloat(q.estimate[k], h.estimate[k], "estimate");
      ExpectSameFloat(q.initialValue[k], h.initialValue[k], "initialValue");
      ExpectSameFloat(q.crlb[k], h.crlb[k], "crlb");
    }
    ExpectSameFloat(q.score, h.score, "score");
    ExpectSameFloat(q.logLikelihood, h.logLikelihood, "logLikelihood");
  }
}

// One value per pixel, in the pixel order of a frame. The C calls take bare pointers without
// lengths, so each vector must hold width x height values. A count becomes (count - offset) / gain
// + variance / gain^2, which puts the variance in squared counts.
struct CameraMaps {
  std::vector<float> offset, gain, variance;
};

// An sCMOS camera: every pixel its own offset, gain and read-noise variance.
CameraMaps RandomCamera(int width, int height, unsigned seed) {
  std::mt19937 rng(seed);
  // The gain is a divisor in the correction, so its range stays well above zero.
  std::uniform_real_distribution<float> offset(90, 110), gain(1.6f, 2.4f), variance(1, 9);
  CameraMaps m;
  for (int i = 0; i < width * height; ++i) {
    m.offset.push_back(offset(rng));
    m.gain.push_back(gain(rng));
    m.variance.push_back(variance(rng));
  }
  return m;
}

// Frames lie back to back, frame f starting at f * width * height. They are floats because the
// host pipeline takes floats, and the queue is pushed the same values.
struct Movie {
  int width, height, frames;
  std::vector<float> pixels;  // frames x height x width counts
};

// Emitters spread over the frame, the first four on its edges (a pixel from the border).
std::vector<float> EmittersReachingTheEdges(const MovieSimConfig& c) {
  // Seeded from the configuration, so the same configuration puts the emitters in the same places.
  std::mt19937 rng(c.seed);
  std::uniform_real_distribution<float> x(2, float(c.width - 3)), y(2, float(c.height - 3)),
      z(c.zMin, c.zMax);
  // The fixed coordinates, up to 60.7 in x and 50.6 in y, need a frame larger than that. At 96 x
  // 80 the last two emitters land at (92.8, 50.6) and (60.7, 76.9). With a 7 pixel ROI, a spot
  // detected at x = 93 has its corner at 90 and reaches column 96, one past the last.
  const float edges[4][2] = {{2.1f, 30.4f},
                             {40.3f, 2.0f},
                             {float(c.width) - 3.2f, 50.6f},
                             {60.7f, float(c.height) - 3.1f}};
  std::vector<float> xyz;
  // The braces evaluate x, y and z from left to right, so the draws from the shared generator have
  // a defined order. The edge emitters use no draws and sit at z = 0.
  for (int i = 0; i < c.numEmitters; ++i)
    if (i < 4)
      xyz.insert(xyz.end(), {edges[i][0], edges[i][1], 0.0f});
    else
      xyz.insert(xyz.end(), {x(rng), y(rng), z(rng)});
  return xyz;
}

// The camera maps are set before the first frame is drawn, so they apply to the whole movie; a
// null camera leaves the simulator's configured one. The 16-bit pixels convert to float without
// loss.
Movie Simulate(const MovieSimConfig& c, int frames, const CameraMaps* camera) {
  const std::vector<float> emitters = EmittersReachingTheEdges(c);
  SimHandle sim = CreateSim(c, emitters.data());
  if (camera)
    MovieSim_SetCameraMaps(sim.get(), camera->offset.data(), camera->gain.data(),
                           camera->variance.data());
  Movie movie{c.width, c.height, frames, {}};
  for (int f = 0; f < frames; ++f) {
    const SimFrame frame = NextFrame(sim.get(), c);
    movie.pixels.insert(movie.pixels.end(), frame.pixels.begin(), frame.pixels.end());
  }
  return movie;
}

// The queue's records of every frame, in frame order, the frames pushed as floats.
template <typename RecordT>
std::vector<FrameRecord<RecordT>> QueueRecords(ImageProcessingQueueBase* queue,
                                               const Movie& movie) {
  const int budget = FrameBudget(queue);
  IPQ_Start(queue);
  const size_t pixels = size_t(movie.width) * size_t(movie.height);
  for (int f = 0; f < movie.frames; ++f) {
    // Pushing waits while the queue holds its budget of frames, which keeps memory bounded however
    // long the movie is.
    WaitForRoom(queue, budget);
    IPQ_PushFrameF32(queue, f, movie.pixels.data() + size_t(f) * pixels);
  }
  // Results are read only after the flush; before it, frames still in the queue may have no entry
  // yet.
  IPQ_Flush(queue);
  std::vector<FrameRecord<RecordT>> out;
  for (int f = 0; f < movie.frames; ++f) {
    // A count of 0 is a frame without spots and is fine; a negative count means the frame never
    // got an entry. Without this check a lost frame would look like an empty one.
    EXPECT_GE(IPQ_GetResultCount(queue, f), 0) << "frame " << f << " has no entry";
    for (const RecordT& r : FrameResults<RecordT>(queue, f)) out.push_back({f, r});
  }
  return out;
}

// The host pipeline over the movie in two chunks, so that frame numbering across calls counts too.
template <typename RecordT>
std::vector<FrameRecord<RecordT>> HostRecords(HostLocalizer* localizer, const Movie& movie,
                                              int maxSpots) {
  // The chunks are uneven: 12 frames split into 7 and 5, 10 into 6 and 4. The movie needs at least
  // one frame, since with none the split would still ask for one.
  const int split = movie.frames / 2 + 1;
  const size_t pixels = size_t(movie.width) * size_t(movie.height);
  // The second call passes split as its first frame, so its numbers continue from the first chunk
  // and appending keeps the frame order that QueueRecords produces.
  auto all = Localize<RecordT>(localizer, movie.pixels.data(), split, 0, maxSpots);
  const auto rest = Localize<RecordT>(localizer, movie.pixels.data() + size_t(split) * pixels,
                                      movie.frames - split, split, maxSpots);
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

// A movie of 96 x 80 frames with emitters on every edge, so that ROIs get clamped when the fit's
// ROI is larger than the detector's.
MovieSimConfig CrowdedMovie(bool astigmatic) {
  // Forty emitters at a duty cycle of 0.5 give roughly 20 lit per frame, which leaves room above
  // the ten records per frame that the tests require.
  MovieSimConfig c = SmallConfig();
  c.width = 96;
  c.height = 80;
  c.numEmitters = 40;
  c.dutyCycle = 0.5f;
  c.astigmatic = astigmatic;
  c.seed = astigmatic ? 77 : 78;
  return c;
}

TEST(HostLocalizer, Gauss2DRecordsEqualTheQueuesWithCameraMaps) {
  PINPOINT_REQUIRE_DEVICE();
  MovieSimConfig c = CrowdedMovie(false);
  const CameraMaps camera = RandomCamera(c.width, c.height, 5);
  const Movie movie = Simulate(c, 12, &camera);
  constexpr int kRoisize = 7, kMaxSpots = 64;
  const SpotDetectorConfig detector{3, 9, 5, 3, 15, 1e30f};  // detector ROI 3: fit ROIs clamp

  FactoryHandle factory(SpotDetector_Configure(&detector));
  const ImageQueueConfig qc{c.width, c.height, 6, 1, 3};
  sCMOS_CalibrationTransform* transform = nullptr;
  QueueHandle queue(Gauss2D_CreateImageQueue(&qc, c.sigma, kRoisize, kMaxSpots, factory.get(),
                                             &transform));
  ASSERT_TRUE(queue) << GetLastErrorMessage();
  // Set before QueueRecords pushes the first frame, so that every frame is corrected with these
  // maps, as on the host.
  sCMOS_SetCameraCalibration(transform, camera.offset.data(), camera.gain.data(),
                             camera.variance.data());
  const auto expected = QueueRecords<EstimationResult4>(queue.get(), movie);

  LocalizerHandle host(
      HostLocalizer_Create2D(c.width, c.height, c.sigma, kRoisize, kMaxSpots, &detector));
  ASSERT_TRUE(host) << GetLastErrorMessage();
  HostLocalizer_SetCameraCalibration(host.get(), camera.offset.data(), camera.gain.data(),
                                     camera.variance.data());
  const auto actual = HostRecords<EstimationResult4>(host.get(), movie, kMaxSpots);

  // Guards against two empty lists comparing equal: 12 frames must give more than 120 records.
  ASSERT_GT(expected.size(), size_t(10 * movie.frames)) << "the movie must have spots to compare";
  // Corners are kept as they fall, even outside the frame. A spot at x = 2 with a 7 pixel ROI has
  // its corner at 2 - 3 = -1, which is what this looks for on all four sides.
  bool clamped = false;
  for (const auto& r : expected)
    clamped |= r.record.roiPosition[0] < 0 || r.record.roiPosition[1] < 0 ||
               r.record.roiPosition[0] + kRoisize > c.width ||
               r.record.roiPosition[1] + kRoisize > c.height;
  EXPECT_TRUE(clamped) << "some ROI should reach past the frame's edge";
  ExpectSameRecords(expected, actual);
}

// A camera of one offset, gain and variance, set in its uniform form, gives the records of maps
// holding those values, on the host pipeline and on the queue, to the bit.
TEST(HostLocalizer, UniformCameraGivesTheRecordsOfItsMaps) {
  // The host with constant maps is the reference; the host and the queue, both set in the uniform
  // form, are each compared with it.
  PINPOINT_REQUIRE_DEVICE();
  const MovieSimConfig c = CrowdedMovie(false);
  constexpr int kRoisize = 7, kMaxSpots = 64;
  const SpotDetectorConfig detector{3, 9, 5, 3, 15, 1e30f};
  FactoryHandle factory(SpotDetector_Configure(&detector));
  // The two cameras differ in the variance term: the first adds 4 / (2 * 2) = 1 to each corrected
  // pixel, the second adds nothing. The second also has a gain below one, which enlarges the
  // signal instead of shrinking it.
  const struct {
    float offset, gain, variance;
  } cameras[] = {{100.f, 2.f, 4.f}, {95.5f, 0.8f, 0.f}};
  for (const auto& camera : cameras) {
    SCOPED_TRACE(::testing::Message() << "offset " << camera.offset << ", gain " << camera.gain);
    const size_t n = size_t(c.width) * size_t(c.height);
    const CameraMaps maps{std::vector<float>(n, camera.offset), std::vector<float>(n, camera.gain),
                          std::vector<float>(n, camera.variance)};
    const Movie movie = Simulate(c, 8, &maps);

    LocalizerHandle withMaps(HostLocalizer_Create2D(c.width, c.height, c.sigma, kRoisize, kMaxSpots, &detector));
    LocalizerHandle uniform(HostLocalizer_Create2D(c.width, c.height, c.sigma, kRoisize, kMaxSpots, &detector));
    ASSERT_TRUE(withMaps && uniform) << GetLastErrorMessage();
    withMaps->SetCameraCalibration(maps.offset.data(), maps.gain.data(), maps.variance.data());
    uniform->SetUniformCameraCalibration(camera.offset, camera.gain, camera.variance);
    const auto expected = HostRecords<EstimationResult4>(withMaps.get(), movie, kMaxSpots);
    ASSERT_GT(expected.size(), size_t(10 * movie.frames)) << "the movie must have spots to compare";
    ExpectSameRecords(expected, HostRecords<EstimationResult4>(uniform.get(), movie, kMaxSpots));

    const ImageQueueConfig qc{c.width, c.height, 6, 1, 3};
    sCMOS_CalibrationTransform* transform = nullptr;
    QueueHandle queue(Gauss2D_CreateImageQueue(&qc, c.sigma, kRoisize, kMaxSpots, factory.get(), &transform));
    ASSERT_TRUE(queue) << GetLastErrorMessage();
    transform->SetUniformCalibration(camera.offset, camera.gain, camera.variance);
    ExpectSameRecords(QueueRecords<EstimationResult4>(queue.get(), movie), expected);
  }
}

// The simulator, the queue and the host all take the astigmatic calibration from the same
// configuration. The fit's ROI of 9 reaches 4 pixels from the spot and the detector's ROI of 7
// only 3, so a spot 3 pixels from the border has its corner at -1.
TEST(HostLocalizer, Gauss3DRecordsEqualTheQueues) {
  PINPOINT_REQUIRE_DEVICE();
  const MovieSimConfig c = CrowdedMovie(true);
  const Movie movie = Simulate(c, 10, nullptr);
  constexpr int kRoisize = 9, kMaxSpots = 64;
  const SpotDetectorConfig detector{3, 9, 5, 7, 15, 1e30f};

  FactoryHandle factory(SpotDetector_Configure(&detector));
  const ImageQueueConfig qc{c.width, c.height, 6, 1, 2};
  QueueHandle queue(Gauss3D_CreateImageQueue(&qc, &c.calibration, kRoisize, kMaxSpots,
                                             factory.get(), nullptr));
  ASSERT_TRUE(queue) << GetLastErrorMessage();
  const auto expected = QueueRecords<EstimationResult5>(queue.get(), movie);

  LocalizerHandle host(
      HostLocalizer_Create3D(c.width, c.height, &c.calibration, kRoisize, kMaxSpots, &detector));
  ASSERT_TRUE(host) << GetLastErrorMessage();
  const auto actual = HostRecords<EstimationResult5>(host.get(), movie, kMaxSpots);

  ASSERT_GT(expected.size(), size_t(10 * movie.frames));
  ExpectSameRecords(expected, actual);
}

// A flat frame, `spots` bright single pixels on a grid in raster order, then a flat frame again.
Movie GridMovie(int width, int height, int spots) {
  // Spots stand six to a row, 9 pixels apart, so ROIs of 7 do not overlap. Spot 8 is at x = 8 + 2
  // * 9 = 26, y = 8 + 1 * 9 = 17, with 480 added to the background of 10. Each spot is brighter
  // than the last, so records in the wrong order would not compare equal. Thirty spots end at (53,
  // 44), well inside a 64 x 64 frame.
  Movie movie{width, height, 3, std::vector<float>(size_t(3) * width * height, 10.0f)};
  float* middle = movie.pixels.data() + size_t(width) * height;
  for (int s = 0; s < spots; ++s) {
    const int x = 8 + (s % 6) * 9, y = 8 + (s / 6) * 9;
    middle[size_t(y) * width + x] += 400.0f + 10.0f * s;
  }
  return movie;
}

TEST(HostLocalizer, FramesWithoutSpotsGiveNoRecordsAndTheCapKeepsTheFirstSpots) {
  const Movie movie = GridMovie(64, 64, 30);
  const SpotDetectorConfig detector{1, 7, 5, 7, 50, 1e30f};
  constexpr int kAll = 100;
  LocalizerHandle all(HostLocalizer_Create2D(64, 64, 1.0f, 7, kAll, &detector));
  ASSERT_TRUE(all) << GetLastErrorMessage();
  // Numbering starts at 40, so the middle frame, index 1, must come back as 41. An index counted
  // within the call would show up as 1.
  const auto uncapped = Localize<EstimationResult4>(all.get(), movie.pixels.data(), 3, 40, kAll);
  ASSERT_EQ(uncapped.size(), 30u);
  for (size_t i = 0; i < uncapped.size(); ++i) {
    EXPECT_EQ(uncapped[i].frame, 41) << "only the middle frame has spots";
    const int x = 8 + int(i % 6) * 9, y = 8 + int(i / 6) * 9;  // raster order
    EXPECT_EQ(uncapped[i].record.roiPosition[0], x - 3);
    EXPECT_EQ(uncapped[i].record.roiPosition[1], y - 3);
  }
  const float* flat = movie.pixels.data();
  EXPECT_TRUE(Localize<EstimationResult4>(all.get(), flat, 1, 0, kAll).empty());

  // The caps cover a single spot, one spot into the second row of six, one short of all 30, and
  // exactly all.
  for (int cap : {1, 7, 29, 30}) {
    SCOPED_TRACE("maxSpotsPerFrame " + std::to_string(cap));
    LocalizerHandle capped(HostLocalizer_Create2D(64, 64, 1.0f, 7, cap, &detector));
    // The buffer is sized with this localizer's own cap, which is the one its size check uses.
    const auto kept = Localize<EstimationResult4>(capped.get(), movie.pixels.data(), 3, 40, cap);
    ASSERT_EQ(kept.size(), size_t(cap));
    const std::vector<FrameRecord<EstimationResult4>> first(uncapped.begin(),
                                                            uncapped.begin() + cap);
    ExpectSameRecords(first, kept);
  }
}

TEST(HostLocalizer, ConcurrentCallsOnOneLocalizerGiveTheSameRecords) {
  const MovieSimConfig c = CrowdedMovie(false);
  const Movie movie = Simulate(c, 6, nullptr);
  const SpotDetectorConfig detector{3, 9, 5, 7, 15, 1e30f};
  LocalizerHandle host(HostLocalizer_Create2D(c.width, c.height, c.sigma, 7, 64, &detector));
  const auto alone = Localize<EstimationResult4>(host.get(), movie.pixels.data(), 6, 0, 64);
  ASSERT_FALSE(alone.empty());
  std::vector<std::vector<FrameRecord<EstimationResult4>>> results(4);
  std::vector<std::thread> threads;
  // The results vector has its final size before any thread starts, so the references stay valid,
  // and each thread writes only its own element. The elements are read after the joins.
  for (auto& r : results)
    threads.emplace_back([&] { r = Localize<EstimationResult4>(host.get(), movie.pixels.data(), 6, 0, 64); });
  for (std::thread& t : threads) t.join();
  for (const auto& r : results) ExpectSameRecords(alone, r);
}

TEST(HostLocalizer, CameraMapsCorrectEveryFrameAndARefusedCalibrationKeepsThem) {
  const Movie movie = GridMovie(64, 64, 12);
  const float* middle = movie.pixels.data() + 64 * 64;
  const SpotDetectorConfig detector{1, 7, 5, 7, 20, 1e30f};
  LocalizerHandle host(HostLocalizer_Create2D(64, 64, 1.0f, 7, 32, &detector));
  std::vector<float> offset(64 * 64), gain(64 * 64), variance(64 * 64), byHand(64 * 64);
  // The patterns repeat every 5, 7 and 3 pixels, so a combination returns only after 105 pixels
  // and a map read at the wrong pixel or swapped with another changes the result. Pixel 1 holds 10
  // counts with offset 9, gain 1.6 and variance 0.5: 1 / 1.6 + 0.5 / 2.56 = 0.82.
  for (int i = 0; i < 64 * 64; ++i) {
    offset[size_t(i)] = 8.0f + float(i % 5);
    gain[size_t(i)] = 1.5f + 0.1f * float(i % 7);
    variance[size_t(i)] = 0.5f * float(i % 3);
    byHand[size_t(i)] = (middle[i] - offset[size_t(i)]) / gain[size_t(i)] +
                        variance[size_t(i)] / (gain[size_t(i)] * gain[size_t(i)]);
  }
  // Must run before the maps are set; afterwards the localizer would correct the already corrected
  // pixels a second time.
  const auto expected = Localize<EstimationResult4>(host.get(), byHand.data(), 1, 0, 32);
  ClearLastError();  // what earlier tests on this thread left behind
  HostLocalizer_SetCameraCalibration(host.get(), offset.data(), gain.data(), variance.data());
  ASSERT_STREQ(GetLastErrorMessage(), "");
  const auto corrected = Localize<EstimationResult4>(host.get(), middle, 1, 0, 32);
  // The setter returns nothing, so the refusal shows only in the error message. The offset and
  // variance passed here are valid, and the message must still name the gain.
  HostLocalizer_SetCameraCalibration(host.get(), offset.data(), nullptr, variance.data());
  EXPECT_NE(std::string(GetLastErrorMessage()).find("gain"), std::string::npos)
      << GetLastErrorMessage();
  const auto afterRefusal = Localize<EstimationResult4>(host.get(), middle, 1, 0, 32);

  ASSERT_EQ(expected.size(), 12u);
  ExpectSameRecords(expected, corrected);
  ExpectSameRecords(expected, afterRefusal);
  HostLocalizer_SetCameraCalibration(nullptr, offset.data(), gain.data(), variance.data());
  EXPECT_NE(std::string(GetLastErrorMessage()).find("localizer is null"), std::string::npos);
}

// A uniform camera no map could hold is refused naming the value, and the calibration in force stays.
TEST(HostLocalizer, RefusedUniformCameraKeepsTheCalibration) {
  const Movie movie = GridMovie(64, 64, 12);
  const float* middle = movie.pixels.data() + 64 * 64;
  const SpotDetectorConfig detector{1, 7, 5, 7, 20, 1e30f};
  LocalizerHandle host(HostLocalizer_Create2D(64, 64, 1.0f, 7, 32, &detector));
  std::vector<float> byHand(middle, middle + 64 * 64);
  // The same correction with constants: a background pixel of 10 becomes 2 / 1.5 + 2 / 2.25 =
  // 2.22.
  for (float& v : byHand) v = (v - 8.f) / 1.5f + 2.f / (1.5f * 1.5f);
  const auto expected = Localize<EstimationResult4>(host.get(), byHand.data(), 1, 0, 32);
  host->SetUniformCameraCalibration(8.f, 1.5f, 2.f);
  // Each row has exactly one unacceptable value, so the message can only refer to that one.
  const struct {
    float offset, gain, variance;
    const char* message;
  } refused[] = {{8.f, 0.f, 2.f, "uniform gain must be positive"},
                 {std::numeric_limits<float>::infinity(), 1.f, 2.f, "uniform offset must be finite"},
                 {8.f, 1.f, -2.f, "uniform variance must be finite and not negative"}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.message);
    try {
      // The member function reports by exception instead of through the last error message. An
      // exception of another type is not caught here and fails the test.
      host->SetUniformCameraCalibration(r.offset, r.gain, r.variance);
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
    }
    // Localizing again after each refusal shows that nothing was partly stored: the last two rows
    // carry a gain of 1, which would change the records if it had replaced 1.5.
    const auto corrected = Localize<EstimationResult4>(host.get(), middle, 1, 0, 32);
    ASSERT_EQ(expected.size(), 12u);
    ExpectSameRecords(expected, corrected);
  }
}

// One creation call with a single argument spoiled, and a piece of the error text that must name
// it.
struct BadCreate {
  const char* name;
  bool threeD;
  int width, height;
  float sigma;  // 2D: the width; 3D: the x axis' sigma0
  int roisize, maxSpots;
  bool nullCalibration, nullDetector, badDetector;
  const char* message;
};

TEST(HostLocalizer, RefusedCreationsGiveNullAndNameTheArgument) {
  const BadCreate cases[] = {
      {"null detector", false, 32, 24, 1.3f, 7, 10, false, true, false, "detector is null"},
      {"null calibration", true, 32, 24, 1.3f, 7, 10, true, false, false, "calibration is null"},
      {"empty frame", false, 0, 24, 1.3f, 7, 10, false, false, false, "frame size"},
      {"negative height", true, 32, -1, 1.3f, 7, 10, false, false, false, "frame size"},
      {"zero sigma", false, 32, 24, 0.0f, 7, 10, false, false, false, "sigma"},
      {"NaN sigma", false, 32, 24, NAN, 7, 10, false, false, false, "sigma"},
      {"zero sigma0", true, 32, 24, 0.0f, 7, 10, false, false, false, "x axis"},
      {"small ROI", false, 32, 24, 1.3f, 2, 10, false, false, false, "roisize"},
      {"ROI beyond the frame", true, 32, 24, 1.3f, 25, 10, false, false, false, "roisize"},
      {"no spots", false, 32, 24, 1.3f, 7, 0, false, false, false, "maxSpotsPerFrame"},
      {"invalid detector", false, 32, 24, 1.3f, 7, 10, false, false, true, "window sizes"},
  };
  for (const BadCreate& p : cases) {
    SCOPED_TRACE(p.name);
    SpotDetectorConfig detector{3, 9, 5, 7, 10, 1e30f};
    if (p.badDetector) detector.uniformFilter1Size = 0;
    Gauss3D_Calibration calib;
    // Only the x axis takes the row's sigma; the y axis stays valid, so the message has to name
    // the x axis.
    calib.x = {p.sigma, -0.15f, 0.35f, 0};
    calib.y = {1.3f, 0.15f, 0.35f, 0};
    const SpotDetectorConfig* d = p.nullDetector ? nullptr : &detector;
    // Neighbouring rows expect the same text, such as "frame size" twice in a row, so a message
    // left from the previous row would satisfy the check.
    ClearLastError();
    HostLocalizer* h =
        p.threeD ? HostLocalizer_Create3D(p.width, p.height, p.nullCalibration ? nullptr : &calib,
                                          p.roisize, p.maxSpots, d)
                 : HostLocalizer_Create2D(p.width, p.height, p.sigma, p.roisize, p.maxSpots, d);
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(std::string(GetLastErrorMessage()).find(p.message), std::string::npos)
        << GetLastErrorMessage();
    // Receives null whenever the creation is refused as expected, and frees the localizer if one
    // was created after all.
    HostLocalizer_Destroy(h);
  }
}

struct BadLocalize {
  const char* name;
  bool nullLocalizer, nullFrames, nullRecords, nullNumbers;
  int numFrames, firstFrame;
  // One byte is enough to be refused: for 3 frames at 8 spots the buffer must hold 24 whole
  // records, whatever number of spots the frames really have.
  int64_t bufferBytesShort;  // bytes fewer than numFrames x maxSpots records
  const char* message;
};

TEST(HostLocalizer, RefusedLocalizationsWriteNothing) {
  constexpr int kMaxSpots = 8;
  // The middle frame has more spots than the cap, so a call that went ahead despite its bad
  // argument would have records to write and would disturb the sentinels.
  const Movie movie = GridMovie(64, 64, 30);
  const SpotDetectorConfig detector{1, 7, 5, 7, 50, 1e30f};
  LocalizerHandle host(HostLocalizer_Create2D(64, 64, 1.0f, 7, kMaxSpots, &detector));
  ASSERT_TRUE(host);
  const BadLocalize cases[] = {
      {"null localizer", true, false, false, false, 3, 0, 0, "localizer is null"},
      {"null frames", false, true, false, false, 3, 0, 0, "frames is null"},
      {"null records", false, false, true, false, 3, 0, 0, "records is null"},
      {"null frame numbers", false, false, false, true, 3, 0, 0, "frameNumbers is null"},
      {"negative count", false, false, false, false, -1, 0, 0, "numFrames"},
      {"negative first frame", false, false, false, false, 3, -2, 0, "firstFrame"},
      {"frame numbers past int", false, false, false, false, 3, INT32_MAX - 1, 0, "firstFrame"},
      {"buffer a byte short", false, false, false, false, 3, 0, 1, "records"},
  };
  for (const BadLocalize& p : cases) {
    SCOPED_TRACE(p.name);
    // A fit cannot report -7 iterations and no frame has the number -7, so any entry that was
    // written stands out in the loop below.
    const EstimationResult4 sentinel{{-7, -7, -7, -7}, {}, {}, -7, {-7, -7}, -7, -7};
    std::vector<EstimationResult4> records(3 * kMaxSpots, sentinel);
    std::vector<int32_t> numbers(records.size(), -7);
    ClearLastError();
    // A first frame of INT32_MAX - 1 with 3 frames would number the last one INT32_MAX + 1, past
    // what an int32_t holds, so the call must be refused before any frame is processed.
    const int n = HostLocalizer_LocalizeFrames(
        p.nullLocalizer ? nullptr : host.get(), p.nullFrames ? nullptr : movie.pixels.data(),
        p.numFrames, p.firstFrame, p.nullRecords ? nullptr : records.data(),
        int64_t(records.size() * sizeof(EstimationResult4)) - p.bufferBytesShort,
        p.nullNumbers ? nullptr : numbers.data());
    // Failure is -1 and not 0, because 0 is a valid answer for a call that finds no spots or is
    // given no frames.
    EXPECT_EQ(n, -1);
    EXPECT_NE(std::string(GetLastErrorMessage()).find(p.message), std::string::npos)
        << GetLastErrorMessage();
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].iterations, -7) << "record " << i;
      EXPECT_EQ(numbers[i], -7) << "frame number " << i;
    }
  }
  ClearLastError();
  // With zero frames the null pointers and the empty buffer are accepted, so the pointer checks
  // must depend on the frame count. The localizer itself is still required.
  EXPECT_EQ(HostLocalizer_LocalizeFrames(host.get(), nullptr, 0, 0, nullptr, 0, nullptr), 0)
      << "no frames: nothing to write, nothing needed";
  EXPECT_STREQ(GetLastErrorMessage(), "");
}

}  // namespace
}  // namespace pinpoint::testing
