// The `pinpoint` program run as a user runs it: exit status, messages, files left behind.
#include <gtest/gtest.h>

#include <fstream>

#include "CommandRun.h"
#include "TempDir.h"
#include "io/LocalizationTable.h"
#include "io/MovieReader.h"
#include "io/TruthTable.h"

namespace pinpoint::cli {
namespace {

using testing::CommandRun;
using testing::FilesIn;
using testing::Pinpoint;
using testing::TempDir;

TEST(PinpointCommand, SimulateWritesAMovieAndItsTruthThatReadBack) {
  TempDir dir;
  CommandRun run = Pinpoint("simulate -o " + dir / "m.tif" + " --truth " + dir / "t.csv" +
                     " --frames 7 --width 40 --height 24 --seed 3");
  ASSERT_EQ(run.status, 0) << run.output;
  auto movie = OpenMovie(dir / "m.tif");
  EXPECT_EQ(movie->Info().frames, 7);
  EXPECT_EQ(movie->Info().width, 40);
  EXPECT_EQ(movie->Info().height, 24);
  std::vector<GroundTruthSpot> truth = LoadTruthCsv(dir / "t.csv");
  ASSERT_FALSE(truth.empty());
  for (const GroundTruthSpot& s : truth) {
    EXPECT_GE(s.frame, 0);
    EXPECT_LT(s.frame, 7);
    EXPECT_GT(s.x, 0);
    EXPECT_LT(s.x, 40);
  }
  // The same seed gives the same movie, as raw + sidecar.
  run = Pinpoint("simulate -o " + dir / "m.raw" + " --truth " + dir / "t2.csv" +
                 " --frames 7 --width 40 --height 24 --seed 3");
  ASSERT_EQ(run.status, 0) << run.output;
  auto raw = OpenMovie(dir / "m.raw");
  std::vector<uint16_t> a(40 * 24), b(40 * 24);
  for (int f = 0; f < 7; ++f) {
    movie->ReadFrame(f, a.data());
    raw->ReadFrame(f, b.data());
    ASSERT_EQ(a, b) << "frame " << f;
  }
}

TEST(PinpointCommand, BadInputGivesOneMessageStatusTwoAndNoFiles) {
  TempDir dir;
  std::ofstream(dir / "bad.tif") << "not a tiff";
  std::ofstream(dir / "bad.yaml") << "x: {sigma0: 1.3}\n";
  const struct {
    std::string arguments;
    std::string message;
  } cases[] = {
      {"", "A subcommand is required"},
      {"frobnicate", "unknown command 'frobnicate' (simulate, evaluate, render"},
      {"simulate -o " + dir / "m.tif", "--truth is required"},
      {"simulate -o " + dir / "m.tif --truth " + dir / "t.csv --frames 0", "--frames"},
      {"simulate -o " + dir / "m.tif --truth " + dir / "t.csv --photons -5", "--photons"},
      {"simulate -o " + dir / "m.tif --truth " + dir / "t.csv --calibration " + dir / "bad.yaml",
       "x.gamma is missing"},
      {"simulate -o " + dir / "no/such/dir/m.tif --truth " + dir / "t.csv", "no/such/dir/m.tif"},
      {"render " + dir / "bad.tif -o " + dir / "x.png", "unknown table extension"},
      {"render " + dir / "missing.csv -o " + dir / "x.png", "missing.csv"},
      {"evaluate " + dir / "bad.tif " + dir / "bad.tif", "bad.tif"},
  };
  const size_t before = FilesIn(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    CommandRun run = Pinpoint(c.arguments);
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_EQ(FilesIn(dir), before) << "a failed command left a file behind";
  }
}

TEST(PinpointCommand, RenderDrawsATableAsPngAndTiff) {
  TempDir dir;
  LocalizationTable table;
  for (int i = 0; i < 20; ++i) {
    Localization l;
    l.x = 5 + 0.1f * i, l.y = 6, l.crlbX = l.crlbY = 0.05f;
    table.locs.push_back(l);
  }
  SaveTable(table, dir / "locs.csv", TableFormat::Csv, 100);
  CommandRun png = Pinpoint("render " + dir / "locs.csv" + " -o " + dir / "img.png --zoom 4 --width 16 --height 16");
  ASSERT_EQ(png.status, 0) << png.output;
  EXPECT_NE(png.output.find("64x64, 20 localizations"), std::string::npos) << png.output;
  CommandRun tif = Pinpoint("render " + dir / "locs.csv" + " -o " + dir / "img.tif --zoom 4 --width 16 --height 16 --histogram");
  ASSERT_EQ(tif.status, 0) << tif.output;
  auto image = OpenMovie(dir / "img.tif");
  EXPECT_EQ(image->Info().width, 64);
  EXPECT_EQ(image->Info().type, PixelType::UInt16);
}

}  // namespace
}  // namespace pinpoint::cli
