// Movies read ahead of their localization: frames decoded in parallel are the frames read one by
// one, a damaged page ends the movie at the lowest frame that cannot be read, and `pinpoint
// localize` of a movie with a damaged page localizes the frames before it and says where it ended.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "CommandRun.h"
#include "TempDir.h"
#include "io/LocalizationTable.h"
#include "io/MovieReader.h"

namespace pinpoint::cli {
namespace {

using testing::CommandRun;
using testing::Pinpoint;
using testing::TempDir;

// Frame f of a test movie: every pixel differs from frame to frame and within the frame.
uint16_t TestPixel(int f, int i) { return uint16_t((f * 7919 + i * 31 + (i >> 5)) & 0xffff); }

// Writes `frames` of width x height uint16 pixels ("w": little endian, "wb": big endian), one
// strip per page, with the compression given; returns each page's strip offset and size.
std::vector<std::pair<uint64_t, uint64_t>> WriteStack(const std::string& path, const char* mode, uint16_t compression,
                                                      int width, int height,
                                                      const std::vector<std::vector<uint16_t>>& frames) {
  TIFF* tif = TIFFOpen(path.c_str(), mode);
  if (!tif) throw std::runtime_error("cannot write " + path);
  for (const std::vector<uint16_t>& frame : frames) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(16));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_MINISBLACK));
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(height));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    std::vector<uint16_t> copy = frame;  // libtiff swaps the bytes of a big-endian page in place
    TIFFWriteEncodedStrip(tif, 0, copy.data(), tmsize_t(copy.size() * 2));
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
  std::vector<std::pair<uint64_t, uint64_t>> strips;
  tif = TIFFOpen(path.c_str(), "r");
  do {
    const uint64_t *offsets = nullptr, *counts = nullptr;
    TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets);
    TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts);
    strips.emplace_back(offsets[0], counts[0]);
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return strips;
}

// Overwrites a compressed strip with bytes no decoder takes.
void Damage(const std::string& path, std::pair<uint64_t, uint64_t> strip) {
  std::FILE* file = std::fopen(path.c_str(), "r+b");
  std::fseek(file, long(strip.first), SEEK_SET);
  const std::vector<unsigned char> junk(size_t(strip.second), 0xff);
  std::fwrite(junk.data(), 1, junk.size(), file);
  std::fclose(file);
}

std::vector<std::vector<uint16_t>> TestFrames(int n, int width, int height) {
  std::vector<std::vector<uint16_t>> frames(size_t(n), std::vector<uint16_t>(size_t(width) * height));
  for (int f = 0; f < n; ++f)
    for (int i = 0; i < width * height; ++i) frames[size_t(f)][size_t(i)] = TestPixel(f, i);
  return frames;
}

// Chunks of every length and offset (a single frame, runs shorter than the decoding threads,
// the whole movie) hold the movie's frames in order, in every layout: plain and compressed
// pages, either byte order.
TEST(MovieReadAhead, FramesDecodedInParallelAreTheFramesInOrder) {
  TempDir dir;
  const int width = 37, height = 29, n = 23;
  const std::vector<std::vector<uint16_t>> frames = TestFrames(n, width, height);
  struct Layout {
    const char* name;
    const char* mode;
    uint16_t compression;
  } layouts[] = {{"plain.tif", "w", COMPRESSION_NONE},
                 {"big-endian.tif", "wb", COMPRESSION_NONE},
                 {"deflate.tif", "w", COMPRESSION_ADOBE_DEFLATE},
                 {"lzw-big-endian.tif", "wb", COMPRESSION_LZW}};
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    WriteStack(dir / layout.name, layout.mode, layout.compression, width, height, frames);
    auto movie = OpenMovie(dir / layout.name);
    ASSERT_EQ(movie->Info().frames, n);
    for (auto [first, count] : {std::pair{0, n}, {0, 1}, {5, 2}, {3, 11}, {n - 4, 4}, {n - 1, 1}}) {
      std::vector<uint16_t> chunk(size_t(count) * width * height);
      movie->ReadFrames(first, count, chunk.data());
      for (int k = 0; k < count; ++k)
        ASSERT_TRUE(std::equal(frames[size_t(first + k)].begin(), frames[size_t(first + k)].end(),
                               chunk.begin() + ptrdiff_t(k) * width * height))
            << "frame " << first + k << " of the chunk " << first << "+" << count;
    }
    std::vector<uint16_t> beyond(size_t(2) * width * height);
    EXPECT_THROW(movie->ReadFrames(n - 1, 2, beyond.data()), MovieError);
  }
}

// Two damaged pages far apart: whichever decoding thread meets one first, the error is the
// lower page's, and the frames of a chunk before it read.
TEST(MovieReadAhead, TheLowestDamagedPageIsTheError) {
  TempDir dir;
  const int width = 40, height = 30, n = 24;
  const std::vector<std::vector<uint16_t>> frames = TestFrames(n, width, height);
  const auto strips = WriteStack(dir / "d.tif", "w", COMPRESSION_ADOBE_DEFLATE, width, height, frames);
  Damage(dir / "d.tif", strips[9]);
  Damage(dir / "d.tif", strips[20]);
  auto movie = OpenMovie(dir / "d.tif");
  ASSERT_EQ(movie->Info().frames, n);  // the pages' data lie inside the file: only decoding fails
  std::vector<uint16_t> chunk(size_t(n) * width * height);
  for (int repeat = 0; repeat < 5; ++repeat) {
    try {
      movie->ReadFrames(0, n, chunk.data());
      ADD_FAILURE() << "damaged pages were read";
    } catch (const MovieError& e) {
      EXPECT_NE(std::string(e.what()).find("page 10"), std::string::npos) << e.what();
    }
  }
  movie->ReadFrames(0, 9, chunk.data());  // the frames before it read as they are
  for (int f = 0; f < 9; ++f)
    EXPECT_TRUE(std::equal(frames[size_t(f)].begin(), frames[size_t(f)].end(), chunk.begin() + ptrdiff_t(f) * width * height));
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A simulated movie stored with compressed pages localizes to the table of its plain copy; with a
// page damaged in the middle, the frames before it localize to the same rows, the table is
// written, and the summary says which frame ended the movie.
TEST(MovieReadAhead, LocalizeEndsAtADamagedPageWithTheFramesBeforeIt) {
  TempDir dir;
  CommandRun sim = Pinpoint("simulate -o " + dir / "m.tif" + " --truth " + dir / "t.csv" +
                            " --frames 150 --width 64 --height 48 --density 0.2 --photons 3000 --background 8 --seed 5 -q");
  ASSERT_EQ(sim.status, 0) << sim.output;
  auto plain = OpenMovie(dir / "m.tif");
  const int n = plain->Info().frames, width = plain->Info().width, height = plain->Info().height;
  std::vector<std::vector<uint16_t>> frames(size_t(n), std::vector<uint16_t>(size_t(width) * height));
  for (int f = 0; f < n; ++f) plain->ReadFrame(f, frames[size_t(f)].data());
  const auto strips = WriteStack(dir / "z.tif", "w", COMPRESSION_ADOBE_DEFLATE, width, height, frames);
  const std::string options = " --sigma 1.3 -q --format csv";

  CommandRun whole = Pinpoint("localize " + dir / "m.tif" + " -o " + dir / "m.csv" + options);
  ASSERT_EQ(whole.status, 0) << whole.output;
  CommandRun compressed = Pinpoint("localize " + dir / "z.tif" + " -o " + dir / "z.csv" + options);
  ASSERT_EQ(compressed.status, 0) << compressed.output;
  EXPECT_EQ(ReadText(dir / "m.csv"), ReadText(dir / "z.csv"));

  const int damaged = 97;  // inside a chunk, past the frames the settings come from
  Damage(dir / "z.tif", strips[size_t(damaged)]);
  CommandRun cut = Pinpoint("localize " + dir / "z.tif" + " -o " + dir / "cut.csv" + options);
  ASSERT_EQ(cut.status, 0) << cut.output;
  EXPECT_NE(cut.output.find(": " + std::to_string(damaged) + " frames"), std::string::npos) << cut.output;
  EXPECT_NE(cut.output.find("frame " + std::to_string(damaged + 1) + " could not be read"), std::string::npos)
      << cut.output;
  EXPECT_NE(cut.output.find("page " + std::to_string(damaged + 1)), std::string::npos) << cut.output;
  const LocalizationTable all = LoadTable(dir / "m.csv", 100), before = LoadTable(dir / "cut.csv", 100);
  std::vector<Localization> expected;
  for (const Localization& row : all.locs)
    if (row.frame < damaged) expected.push_back(row);
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(before.locs.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(before.locs[i].frame, expected[i].frame) << "row " << i;
    EXPECT_EQ(before.locs[i].x, expected[i].x) << "row " << i;
    EXPECT_EQ(before.locs[i].y, expected[i].y) << "row " << i;
  }
}

}  // namespace
}  // namespace pinpoint::cli
