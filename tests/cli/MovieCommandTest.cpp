// `pinpoint localize` on the movies microscopes write: the plane chosen with --channel and
// recorded in the table's YAML with the pixel size's source, planes that do not exist refused
// with exit status 2, and --follow on a TIFF that a writer thread is still appending pages to.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "CommandRun.h"
#include "MetadataTiffs.h"
#include "io/FollowedMovie.h"
#include "io/MovieReader.h"

namespace pinpoint::cli {
namespace {

using testing::ExpectRefused;
using testing::Pinpoint;
using testing::TempDir;
using testing::TiffPagesLayout;

std::string ReadText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(MovieCommand, TheChosenChannelIsLocalizedAndRecorded) {
  TempDir dir;
  TiffPagesLayout layout;
  layout.width = 16, layout.height = 16, layout.pages = 4;
  for (int p = 0; p < 4; ++p)
    layout.cameraJson.push_back("{\"PixelSizeUm\":0.108,\"ChannelIndex\":" + std::to_string(p % 2) + "}");
  testing::WriteMetadataTiff(dir / "mm.tif", layout);
  const testing::CommandRun run = Pinpoint("localize " + dir / "mm.tif -o " + dir / "locs.hdf5 --channel 1 --sigma 1.3 -q");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find(": 2 frames"), std::string::npos) << run.output;
  const std::string yaml = ReadText(dir / "locs.yaml");
  EXPECT_NE(yaml.find("Channel: 1"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("Pixelsize Source: \"" + dir / "mm.tif: Micro-Manager metadata PixelSizeUm\""), std::string::npos)
      << yaml;
  EXPECT_NE(yaml.find("Pixelsize: 108"), std::string::npos) << yaml;

  TempDir refused;
  testing::WriteMetadataTiff(refused / "mm.tif", layout);
  ExpectRefused(refused, {{"localize " + refused / "mm.tif -o " + refused / "a.csv --channel 2 --sigma 1.3",
                           "channel 2 does not exist: the movie has 2 channels (0-1)"},
                          {"localize " + refused / "mm.tif -o " + refused / "a.csv --position 1 --sigma 1.3",
                           "position 1 does not exist"},
                          {"localize " + refused / "mm.tif -o " + refused / "a.csv --dataset /x --sigma 1.3",
                           "--dataset names a dataset inside an HDF5 file"}});
}

// Appends `pages` pages to a TIFF a page at a time, a pause after each, as a camera writes.
void WriteSlowly(const std::string& path, int pages, std::chrono::milliseconds pause) {
  TIFF* tif = TIFFOpen(path.c_str(), "a");
  std::vector<uint16_t> pixels(16 * 16);
  for (int p = 0; p < pages; ++p) {
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint16_t(100 + p);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 16u);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 16u);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(16));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_MINISBLACK));
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16u);
    TIFFWriteEncodedStrip(tif, 0, pixels.data(), tmsize_t(pixels.size() * 2));
    TIFFWriteDirectory(tif);
    TIFFFlush(tif);
    std::this_thread::sleep_for(pause);
  }
  TIFFClose(tif);
}

TEST(MovieCommand, FollowTakesPagesAsTheyAreWrittenUntilTheFileGoesQuiet) {
  TempDir dir;
  const std::string path = dir / "live.tif";
  WriteSlowly(path, 1, std::chrono::milliseconds(0));
  {  // the reader: every frame the writer adds, in order, then the end once the file is quiet
    std::thread camera(WriteSlowly, path, 5, std::chrono::milliseconds(120));
    MovieOptions follow;
    follow.followSeconds = 0.8;
    auto movie = OpenMovie(path, follow);
    std::vector<uint16_t> pixels(16 * 16);
    int frames = 0;
    while (movie->WaitForFrames(frames + 1)) {
      movie->ReadFrame(frames, pixels.data());
      EXPECT_EQ(pixels[0], 100 + (frames == 0 ? 0 : frames - 1)) << "frame " << frames;
      ++frames;
    }
    camera.join();
    EXPECT_EQ(frames, 6);
    EXPECT_TRUE(movie->Info().truncation.empty()) << movie->Info().truncation;
  }
  {  // the tool: the table holds the frames written while it ran
    std::thread camera(WriteSlowly, path, 4, std::chrono::milliseconds(150));
    const testing::CommandRun run =
        Pinpoint("localize " + path + " -o " + dir / "live.csv --follow --follow-timeout 1 --sigma 1.3 --threshold 5 -q");
    camera.join();
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(": 10 frames"), std::string::npos) << run.output;
  }
}

}  // namespace
}  // namespace pinpoint::cli
