#pragma once
// Runs simulated movies through the localization queues with the C interface, the way a caller
// does: push with back-pressure on the queue length, flush, read every frame's records.

#include "simulation/SimTestSupport.h"

#include <pinpoint/pinpoint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace pinpoint::testing {

struct QueueDeleter {
  void operator()(ImageProcessingQueueBase* q) const { IPQ_Destroy(q); }
};
using QueueHandle = std::unique_ptr<ImageProcessingQueueBase, QueueDeleter>;

struct FactoryDeleter {
  void operator()(ISpotDetectorFactory* f) const { SpotDetector_DestroyFactory(f); }
};
using FactoryHandle = std::unique_ptr<ISpotDetectorFactory, FactoryDeleter>;

// Box filters 3 and 9 (difference of means), maximum filter 5, ROIs of 7: the detector for spots of
// width about 1.3 pixels. minIntensity in the frame's units (photons after calibration).
inline FactoryHandle DetectorFactory(float minIntensity, int roisize = 7) {
  const SpotDetectorConfig config{3, 9, 5, roisize, minIntensity, 1e30f};
  return FactoryHandle(SpotDetector_Configure(&config));
}

// Records of a frame (RecordT: EstimationResult4 or 5), or empty for a count of -1.
template <typename RecordT>
std::vector<RecordT> FrameResults(ImageProcessingQueueBase* queue, int frame) {
  const int n = IPQ_GetResultCount(queue, frame);
  std::vector<RecordT> records(size_t(n > 0 ? n : 0));
  if (n >= 0) IPQ_GetResults(queue, frame, records.data(), int(n * sizeof(RecordT)));
  return records;
}

// A localization for the evaluation: frame position = ROI corner + estimate.
template <typename RecordT>
GroundTruthLocalization ToLocalization(int frame, const RecordT& r, bool axial) {
  return {frame,
          float(r.roiPosition[0]) + r.estimate[0],
          float(r.roiPosition[1]) + r.estimate[1],
          axial ? r.estimate[2] : 0.0f,
          r.crlb[0],
          r.crlb[1],
          axial ? r.crlb[2] : 0.0f};
}

struct MovieRun {
  std::vector<GroundTruthSpot> truth;
  std::vector<GroundTruthLocalization> locs;
  int framesWithEntry = 0;
  int maxFramesInMemory = 0;
};

// The most frames a caller lets the queue hold: those on the streams, the frame window and the
// queue length.
inline int FrameBudget(ImageProcessingQueueBase* queue) {
  ImageQueueConfig c{};
  IPQ_GetConfig(queue, &c);
  return c.numStreams + c.frameWindow + c.maxQueueLength;
}

// Waits until the queue can take a frame: fewer than maxQueueLength frames waiting, and fewer than
// the budget in memory. The queue releases frames in frame-number order, so finished frames behind
// a slower lower frame stay in memory; the queue length alone does not bound what is held.
inline void WaitForRoom(ImageProcessingQueueBase* queue, int budget) {
  int maxLength = 0;
  while (IPQ_GetQueueLength(queue, &maxLength) >= maxLength ||
         IPQ_GetFramesInMemory(queue) >= budget)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Simulates `frames` frames and localizes them; the queue must be created for the simulator's
// frame size and not started. A monitor thread samples IPQ_GetFramesInMemory throughout.
template <typename RecordT>
MovieRun LocalizeMovie(ImageProcessingQueueBase* queue, MovieSimulator* sim,
                       const MovieSimConfig& config, int frames) {
  constexpr bool axial = sizeof(RecordT) == sizeof(EstimationResult5);
  MovieRun run;
  const int budget = FrameBudget(queue);
  std::atomic<bool> pushing{true};
  std::atomic<int> maxInMemory{0};
  std::thread monitor([&] {
    while (pushing) {
      maxInMemory = std::max(maxInMemory.load(), IPQ_GetFramesInMemory(queue));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  IPQ_Start(queue);
  for (int f = 0; f < frames; ++f) {
    SimFrame frame = NextFrame(sim, config);
    run.truth.insert(run.truth.end(), frame.truth.begin(), frame.truth.end());
    WaitForRoom(queue, budget);
    IPQ_PushFrameU16(queue, f, frame.pixels.data());
  }
  IPQ_Flush(queue);
  pushing = false;
  monitor.join();
  run.maxFramesInMemory = maxInMemory;
  for (int f = 0; f < frames; ++f) {
    if (IPQ_GetResultCount(queue, f) < 0) continue;
    ++run.framesWithEntry;
    for (const RecordT& r : FrameResults<RecordT>(queue, f))
      run.locs.push_back(ToLocalization(f, r, axial));
  }
  return run;
}

inline GroundTruthReport Evaluate(const MovieRun& run, float radius) {
  const GroundTruthMatchSettings settings{radius, 0, GROUND_TRUTH_MATCH_OPTIMAL};
  GroundTruthReport report{};
  GroundTruth_Evaluate(run.locs.data(), int(run.locs.size()), run.truth.data(),
                       int(run.truth.size()), &settings, &report, nullptr, nullptr);
  return report;
}

}  // namespace pinpoint::testing
