// What the queue benchmarks share: simulated movies, the push loop that keeps a localization queue
// fed without exceeding its frame budget, and the frames/s and locs/s counters. Public C header
// only, so the programs that include it stay callers of libpinpoint.
#pragma once

#include <pinpoint/pinpoint.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Movie16 = std::vector<std::vector<uint16_t>>;

// The localization benchmarks' movie: size x size pixels, 250 blinking emitters (duty cycle 0.2,
// so about 50 are on in a frame) of 1500 photons and width 1.3 pixels on 10 photons of background,
// through `camera`.
inline MovieSimConfig BlinkingMovieConfig(int size, MovieSimCamera camera) {
  MovieSimConfig c{};
  c.width = c.height = size;
  c.numEmitters = 250;
  c.seed = 2026;
  c.photons = 1500;
  c.background = 10;
  c.meanOnFrames = 3;
  c.dutyCycle = 0.2f;
  c.sigma = 1.3f;
  c.border = 8;
  c.camera = camera;
  return c;
}

// A Gaussian 2D localization queue for size x size frames (queue length 20, window 1) with its
// detector; null (with the library's last error) when the library refuses it.
inline ImageProcessingQueueBase* CreateGauss2DQueue(int size, int streams, float sigma, int roisize,
                                                    int maxSpots, const SpotDetectorConfig& detector) {
  ISpotDetectorFactory* factory = SpotDetector_Configure(&detector);
  const ImageQueueConfig config{size, size, 20, 1, streams};
  ImageProcessingQueueBase* queue =
      Gauss2D_CreateImageQueue(&config, sigma, roisize, maxSpots, factory, nullptr);
  SpotDetector_DestroyFactory(factory);
  return queue;
}

// numFrames frames of the simulator configured by `config` (width x height 16-bit pixels each).
inline Movie16 SimulateMovie(const MovieSimConfig& config, int numFrames) {
  MovieSimulator* sim = MovieSim_Create(&config, nullptr);
  Movie16 frames(size_t(numFrames), std::vector<uint16_t>(size_t(config.width) * config.height));
  std::vector<GroundTruthSpot> truth(size_t(config.numEmitters));
  for (auto& frame : frames)
    MovieSim_NextFrame(sim, frame.data(), truth.data(), config.numEmitters);
  MovieSim_Destroy(sim);
  return frames;
}

// Wall-clock rates of the frames and localizations a benchmark processed.
inline void SetRates(benchmark::State& state, double frames, double localizations) {
  state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["locs/s"] = benchmark::Counter(localizations, benchmark::Counter::kIsRate);
}

// Starts the queue and, each benchmark iteration, pushes framesPerIteration frames of the movie
// (cycling through it), waiting while the queue is full or holds its whole frame budget, then
// flushes, counts and deletes the iteration's results. A queue that could not be made (null: the
// last error says why) skips the benchmark, and so does a queue error; false when no frames ran.
// The caller keeps the queue (it may read more from it) and destroys it.
inline bool DriveQueue(benchmark::State& state, ImageProcessingQueueBase* queue,
                       const Movie16& movie, int framesPerIteration) {
  if (!queue) {
    state.SkipWithError(GetLastErrorMessage());
    return false;
  }
  ImageQueueConfig config{};
  IPQ_GetConfig(queue, &config);
  IPQ_Start(queue);
  const int budget = config.numStreams + config.frameWindow + config.maxQueueLength;
  int frame = 0;
  long long localizations = 0;
  for (auto _ : state) {
    const int first = frame;
    for (int n = 0; n < framesPerIteration; ++n, ++frame) {
      int maxLength = 0;
      while (IPQ_GetQueueLength(queue, &maxLength) >= maxLength ||
             IPQ_GetFramesInMemory(queue) >= budget)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      IPQ_PushFrameU16(queue, frame, movie[size_t(frame) % movie.size()].data());
    }
    IPQ_Flush(queue);
    // A frame without results counts -1: it adds no localizations.
    for (int f = first; f < frame; ++f) localizations += std::max(0, IPQ_GetResultCount(queue, f));
    IPQ_DeleteResults(queue, first, frame - 1);
  }
  const std::string error = IPQ_GetLastError(queue);
  if (!error.empty()) state.SkipWithError(("queue: " + error).c_str());
  SetRates(state, double(frame), double(localizations));
  return true;
}

}  // namespace bench
