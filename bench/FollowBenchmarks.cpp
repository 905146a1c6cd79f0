// What a look at a TIFF that a camera is still writing costs as the file grows (the tool's
// --follow): MovieReader::Grow after 100 new pages, on a file that already holds N pages, against
// opening the whole file anew (which is what every look cost before the reader could read on).
// The time per new page of Grow should not depend on N.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "io/MovieReader.h"

namespace {

using namespace pinpoint::cli;

constexpr int kSide = 16;
constexpr int kStep = 100;

// Appends 16 x 16 uint16 pages to a classic little-endian TIFF: pixels, directory, then the link.
class Appender {
 public:
  explicit Appender(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
    const uint8_t header[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
    std::fwrite(header, 1, 8, file_);
  }
  ~Appender() { std::fclose(file_); }
  void Add(int pages) {
    std::vector<uint8_t> pixels(kSide * kSide * 2, 7);
    for (int p = 0; p < pages; ++p) {
      std::fseek(file_, 0, SEEK_END);
      const uint32_t pixelsAt = uint32_t(std::ftell(file_));
      std::fwrite(pixels.data(), 1, pixels.size(), file_);
      const uint32_t directoryAt = pixelsAt + uint32_t(pixels.size());
      const uint32_t tags[9][3] = {{256, 3, kSide}, {257, 3, kSide}, {258, 3, 16}, {259, 3, 1}, {262, 3, 1},
                                   {273, 4, pixelsAt}, {277, 3, 1}, {278, 3, kSide}, {279, 4, uint32_t(pixels.size())}};
      std::vector<uint8_t> d;
      auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) d.push_back(uint8_t(v >> (8 * i)));
      };
      put(9, 2);
      for (const auto& t : tags) put(t[0], 2), put(t[1], 2), put(1, 4), put(t[2], 4);
      put(0, 4);
      std::fwrite(d.data(), 1, d.size(), file_);
      std::fseek(file_, long(link_), SEEK_SET);
      std::fwrite(&directoryAt, 4, 1, file_);  // little-endian machine
      link_ = directoryAt + 2 + 12 * 9;
    }
    std::fflush(file_);
  }

 private:
  std::FILE* file_;
  uint32_t link_ = 4;
};

std::string FilePath() { return (std::filesystem::temp_directory_path() / "pinpoint-bench-follow.tif").string(); }

void BM_FollowGrow(benchmark::State& state) {
  const std::string path = FilePath();
  Appender writer(path);
  writer.Add(int(state.range(0)));
  auto movie = OpenTiffMovie(path);
  for (auto _ : state) {
    state.PauseTiming();
    writer.Add(kStep);
    state.ResumeTiming();
    if (movie->Grow() != Growth::More) state.SkipWithError("no new pages");
  }
  // Seconds per new page (printed with its SI prefix: 5u is 5 us).
  state.counters["per_new_page"] =
      benchmark::Counter(kStep, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  std::filesystem::remove(path);
}
BENCHMARK(BM_FollowGrow)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMicrosecond)->Iterations(20);

void BM_FollowReopen(benchmark::State& state) {
  const std::string path = FilePath();
  {
    Appender writer(path);
    writer.Add(int(state.range(0)));
  }
  for (auto _ : state) benchmark::DoNotOptimize(OpenTiffMovie(path)->Info().frames);
  std::filesystem::remove(path);
}
BENCHMARK(BM_FollowReopen)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
