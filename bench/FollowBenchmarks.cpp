// What a look at a TIFF that a camera is still writing costs as the file grows (the tool's
// --follow): MovieReader::Grow after 100 new pages, on a file that already holds N pages, against
// opening the whole file anew (which is what every look cost before the reader could read on).
// The time per new page of Grow should not depend on N. The same for a Micro-Manager series of
// 1000-page files (name.ome.tif, name_1.ome.tif, ...) that holds F complete files before the one
// being written: the files before are not looked at again, so the time per new page should not
// depend on F either; opening the series anew (what a look at a series cost before) grows with F.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "io/MovieReader.h"

namespace {

using namespace pinpoint::cli;

constexpr int kSide = 16;
constexpr int kStep = 100;

// Appends 16 x 16 uint16 pages to a classic little-endian TIFF: pixels (and, for a Micro-Manager
// file, the page's metadata tag), directory, then the link.
class Appender {
 public:
  explicit Appender(const std::string& path, bool microManager = false)
      : file_(std::fopen(path.c_str(), "wb")), microManager_(microManager) {
    const uint8_t header[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
    std::fwrite(header, 1, 8, file_);
  }
  ~Appender() { std::fclose(file_); }
  void Add(int pages) {
    std::vector<uint8_t> pixels(kSide * kSide * 2, 7);
    static const char kJson[] = "{\"ChannelIndex\":0,\"PositionIndex\":0}";
    for (int p = 0; p < pages; ++p) {
      std::fseek(file_, 0, SEEK_END);
      const uint32_t pixelsAt = uint32_t(std::ftell(file_));
      std::fwrite(pixels.data(), 1, pixels.size(), file_);
      const uint32_t jsonAt = pixelsAt + uint32_t(pixels.size());
      if (microManager_) std::fwrite(kJson, 1, sizeof kJson, file_);
      const uint32_t directoryAt = jsonAt + (microManager_ ? uint32_t(sizeof kJson) : 0);
      std::vector<std::array<uint32_t, 4>> tags = {{256, 3, 1, kSide}, {257, 3, 1, kSide}, {258, 3, 1, 16},
                                                   {259, 3, 1, 1},      {262, 3, 1, 1},      {273, 4, 1, pixelsAt},
                                                   {277, 3, 1, 1},      {278, 3, 1, kSide},
                                                   {279, 4, 1, uint32_t(pixels.size())}};
      if (microManager_) tags.push_back({51123, 2, uint32_t(sizeof kJson), jsonAt});
      std::vector<uint8_t> d;
      auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) d.push_back(uint8_t(v >> (8 * i)));
      };
      put(uint32_t(tags.size()), 2);
      for (const auto& t : tags) put(t[0], 2), put(t[1], 2), put(t[2], 4), put(t[3], 4);
      put(0, 4);
      std::fwrite(d.data(), 1, d.size(), file_);
      std::fseek(file_, long(link_), SEEK_SET);
      std::fwrite(&directoryAt, 4, 1, file_);  // little-endian machine
      link_ = directoryAt + 2 + 12 * uint32_t(tags.size());
    }
    std::fflush(file_);
  }

 private:
  std::FILE* file_;
  bool microManager_;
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

constexpr int kFilePages = 1000;

// The k-th file of a Micro-Manager series in the temporary folder (k = 0: the first).
std::string SeriesFile(int k) {
  const std::string name = "pinpoint-bench-follow_MMStack" + (k == 0 ? std::string() : "_" + std::to_string(k));
  return (std::filesystem::temp_directory_path() / (name + ".ome.tif")).string();
}

// Writes `complete` files of kFilePages pages, then starts the next one with kFilePages pages;
// returns the writer of that last file.
std::unique_ptr<Appender> WriteSeries(int complete) {
  for (int k = 0; k < complete; ++k) Appender(SeriesFile(k), true).Add(kFilePages);
  auto last = std::make_unique<Appender>(SeriesFile(complete), true);
  last->Add(kFilePages);
  return last;
}

void RemoveSeries(int files) {
  for (int k = 0; k < files; ++k) std::filesystem::remove(SeriesFile(k));
}

void BM_FollowSeriesGrow(benchmark::State& state) {
  const int complete = int(state.range(0));
  auto writer = WriteSeries(complete);
  auto movie = OpenTiffMovie(SeriesFile(0));
  if (movie->Info().frames != (complete + 1) * kFilePages) state.SkipWithError("the series was not read whole");
  for (auto _ : state) {
    state.PauseTiming();
    writer->Add(kStep);
    state.ResumeTiming();
    if (movie->Grow() != Growth::More) state.SkipWithError("no new pages");
  }
  state.counters["per_new_page"] =
      benchmark::Counter(kStep, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  writer.reset();
  RemoveSeries(complete + 1);
}
BENCHMARK(BM_FollowSeriesGrow)->Arg(0)->Arg(4)->Arg(19)->Unit(benchmark::kMicrosecond)->Iterations(20);

// The look at which the series goes on in a new file: the last file's final pages and the new
// file's first 100 pages taken. (Each iteration starts one more file.)
void BM_FollowSeriesNewFile(benchmark::State& state) {
  const int complete = int(state.range(0));
  auto writer = WriteSeries(complete);
  auto movie = OpenTiffMovie(SeriesFile(0));
  int files = complete + 1;
  for (auto _ : state) {
    state.PauseTiming();
    writer->Add(kStep);
    writer = std::make_unique<Appender>(SeriesFile(files++), true);
    writer->Add(kStep);
    state.ResumeTiming();
    if (movie->Grow() != Growth::More) state.SkipWithError("no new pages");
  }
  if (movie->Info().frames != (complete + 1) * kFilePages + int(state.iterations()) * 2 * kStep)
    state.SkipWithError("frames were missed");
  writer.reset();
  RemoveSeries(files);
}
BENCHMARK(BM_FollowSeriesNewFile)->Arg(0)->Arg(4)->Arg(19)->Unit(benchmark::kMicrosecond)->Iterations(10);

void BM_FollowSeriesReopen(benchmark::State& state) {
  const int complete = int(state.range(0));
  WriteSeries(complete);
  for (auto _ : state) benchmark::DoNotOptimize(OpenTiffMovie(SeriesFile(0))->Info().frames);
  RemoveSeries(complete + 1);
}
BENCHMARK(BM_FollowSeriesReopen)->Arg(0)->Arg(4)->Arg(19)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
