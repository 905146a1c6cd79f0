// Emitters next to the frame's edges: the movie pipeline (the host localizer and the localization
// queue alike) localizes a bright isolated emitter at every distance from every edge that its ROI
// allows, to within its own precision, with the same records on both paths.
//
// What the ROI allows: the fits hold positions within [2, roisize - 1] of the ROI, so a ROI inside
// the frame holds a spot from 3 px off the left or top edge and from 1 px off the right or bottom
// edge. Nearer the left or top edge the ROI would have to reach out of the frame, whose repeated
// edge pixels bias the fit by a large part of a pixel; those distances are left out here.

#include "QueueRun.h"

#include "DeviceTest.h"
#include "psf/Gauss2DModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace pinpoint::testing {
namespace {

constexpr int kSize = 32, kRoisize = 7, kMaxSpots = 8;
constexpr float kSigma = 1.3f, kPhotons = 4000.0f, kBackground = 10.0f;

struct Emitter {
  float x, y;
  std::string where;
};

// One emitter per frame at each distance 1 ... 6 px (from the edge pixel's centre, a fifth of a
// pixel further in or out) from the right and bottom edges and 3 ... 6 px from the left and top
// edges, half-way along the edge.
std::vector<Emitter> EdgeEmitters() {
  std::vector<Emitter> emitters;
  const float last = float(kSize - 1), middle = 15.6f;
  for (int d = 1; d <= 6; ++d) {
    const float in = float(d) + (d % 2 ? 0.2f : -0.2f);
    const std::string at = " at " + std::to_string(d) + " px";
    emitters.push_back({last - in, middle, "right" + at});
    emitters.push_back({middle, last - in, "bottom" + at});
    if (d < 3) continue;
    emitters.push_back({in, middle, "left" + at});
    emitters.push_back({middle, in, "top" + at});
  }
  return emitters;
}

// Noise-free frames (the expected photons): what remains of an error is the pipeline's bias.
std::vector<float> EdgeMovie(const std::vector<Emitter>& emitters) {
  std::vector<float> movie;
  std::vector<float> frame(size_t(kSize) * kSize);
  for (const Emitter& e : emitters) {
    ComputeExpectedValue(Gauss2D_Model_XYIBg<float>{kSigma, kSize},
                         Vector<float, 4>{{e.x, e.y, kPhotons, kBackground}}, frame.data());
    movie.insert(movie.end(), frame.begin(), frame.end());
  }
  return movie;
}

SpotDetectorConfig EdgeDetector() {
  SpotDetectorConfig detector{};
  Localize_DefaultDetectorConfig(kSigma, kRoisize, &detector);
  detector.minIntensity = 50.0f;
  return detector;
}

std::vector<std::vector<EstimationResult4>> HostLocalizerRecords(const std::vector<float>& movie,
                                                                 int frames) {
  const SpotDetectorConfig detector = EdgeDetector();
  HostLocalizer* localizer =
      HostLocalizer_Create2D(kSize, kSize, kSigma, kRoisize, kMaxSpots, &detector);
  EXPECT_NE(localizer, nullptr) << GetLastErrorMessage();
  std::vector<EstimationResult4> records(size_t(frames) * kMaxSpots);
  std::vector<int32_t> numbers(records.size());
  const int n = HostLocalizer_LocalizeFrames(localizer, movie.data(), frames, 0, records.data(),
                                             int64_t(records.size() * sizeof(EstimationResult4)),
                                             numbers.data());
  HostLocalizer_Destroy(localizer);
  EXPECT_GE(n, 0) << GetLastErrorMessage();
  std::vector<std::vector<EstimationResult4>> perFrame(static_cast<size_t>(frames));
  for (int i = 0; i < n; ++i) perFrame[size_t(numbers[size_t(i)])].push_back(records[size_t(i)]);
  return perFrame;
}

std::vector<std::vector<EstimationResult4>> QueueRecords(const std::vector<float>& movie,
                                                         int frames) {
  const SpotDetectorConfig detector = EdgeDetector();
  FactoryHandle factory(SpotDetector_Configure(&detector));
  const ImageQueueConfig config{kSize, kSize, 8, 1, 2};
  QueueHandle queue(
      Gauss2D_CreateImageQueue(&config, kSigma, kRoisize, kMaxSpots, factory.get(), nullptr));
  EXPECT_TRUE(queue) << GetLastErrorMessage();
  const int budget = FrameBudget(queue.get());
  IPQ_Start(queue.get());
  for (int f = 0; f < frames; ++f) {
    WaitForRoom(queue.get(), budget);
    IPQ_PushFrameF32(queue.get(), f, movie.data() + size_t(f) * kSize * kSize);
  }
  IPQ_Flush(queue.get());
  std::vector<std::vector<EstimationResult4>> perFrame;
  for (int f = 0; f < frames; ++f)
    perFrame.push_back(FrameResults<EstimationResult4>(queue.get(), f));
  return perFrame;
}

// Each frame's one record sits on its emitter within a third of the fit's own standard deviation
// (the CRLB): with noise-free frames a correct fit is exact, and a bias from the ROI (pixels
// repeated past the edge, a spot pushed against the fit's position bounds) shows as an error of
// many CRLBs. The fit must also have converged clear of its bounds.
void ExpectEveryEmitterLocalized(const std::vector<Emitter>& emitters,
                                 const std::vector<std::vector<EstimationResult4>>& perFrame) {
  ASSERT_EQ(perFrame.size(), emitters.size());
  for (size_t f = 0; f < emitters.size(); ++f) {
    const Emitter& e = emitters[f];
    SCOPED_TRACE(e.where);
    ASSERT_EQ(perFrame[f].size(), 1u) << "one record for the emitter";
    const EstimationResult4& r = perFrame[f][0];
    int32_t status = -1;
    Localize_ClassifyResults(&r, 1, int(sizeof r), kRoisize, 100, &status);
    EXPECT_EQ(status, FitStatus_Converged);
    const float x = float(r.roiPosition[0]) + r.estimate[0];
    const float y = float(r.roiPosition[1]) + r.estimate[1];
    EXPECT_GT(r.crlb[0], 0.0f);
    EXPECT_NEAR(x, e.x, r.crlb[0] / 3) << "ROI corner " << r.roiPosition[0];
    EXPECT_NEAR(y, e.y, r.crlb[1] / 3) << "ROI corner " << r.roiPosition[1];
  }
}

TEST(EdgeLocalization, HostLocalizerFindsEmittersAtEveryDistanceFromEveryEdge) {
  const std::vector<Emitter> emitters = EdgeEmitters();
  const std::vector<float> movie = EdgeMovie(emitters);
  ExpectEveryEmitterLocalized(emitters, HostLocalizerRecords(movie, int(emitters.size())));
}

TEST(EdgeLocalization, QueueFindsTheSameRecords) {
  PINPOINT_REQUIRE_DEVICE();
  const std::vector<Emitter> emitters = EdgeEmitters();
  const std::vector<float> movie = EdgeMovie(emitters);
  const auto queue = QueueRecords(movie, int(emitters.size()));
  ExpectEveryEmitterLocalized(emitters, queue);
  const auto host = HostLocalizerRecords(movie, int(emitters.size()));
  ASSERT_EQ(queue.size(), host.size());
  for (size_t f = 0; f < queue.size(); ++f) {
    ASSERT_EQ(queue[f].size(), host[f].size()) << emitters[f].where;
    for (size_t i = 0; i < queue[f].size(); ++i) {
      EXPECT_EQ(queue[f][i].roiPosition[0], host[f][i].roiPosition[0]) << emitters[f].where;
      EXPECT_EQ(queue[f][i].roiPosition[1], host[f][i].roiPosition[1]) << emitters[f].where;
      EXPECT_NEAR(queue[f][i].estimate[0], host[f][i].estimate[0], 1e-4f) << emitters[f].where;
      EXPECT_NEAR(queue[f][i].estimate[1], host[f][i].estimate[1], 1e-4f) << emitters[f].where;
    }
  }
}

}  // namespace
}  // namespace pinpoint::testing
