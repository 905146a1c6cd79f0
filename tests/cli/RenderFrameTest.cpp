// `pinpoint render` draws the frame the table records and at the pixel size it records, unless
// the options say otherwise, and says which pixel size it used.
#include <gtest/gtest.h>
#include <png.h>

#include "CommandRun.h"
#include "TempDir.h"
#include "io/LocalizationTable.h"

namespace pinpoint::cli {
namespace {

using testing::CommandRun;
using testing::Pinpoint;
using testing::TempDir;

std::pair<int, int> PngSize(const std::string& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return {0, 0};
  png_image_free(&png);
  return {int(png.width), int(png.height)};
}

LocalizationTable RecordedTable(size_t locs, const std::string& pixelSize) {
  LocalizationTable table;
  table.locs.resize(locs);
  for (size_t i = 0; i < locs; ++i) table.locs[i].x = table.locs[i].y = 2.0f + i;
  table.movieInfo = {{"Width", "48"}, {"Height", "32"}, {"Frames", "10"}};
  table.settings = {{"Pixelsize", pixelSize}};
  return table;
}

TEST(RenderFrame, TheTablesFrameAndPixelSizeUnlessGiven) {
  TempDir dir;
  SaveTable(RecordedTable(0, "160"), dir / "empty.hdf5", TableFormat::Hdf5, 100);
  SaveTable(RecordedTable(3, "160"), dir / "locs.hdf5", TableFormat::Hdf5, 100);
  struct Case {
    std::string table, options;
    std::pair<int, int> size;
    std::string said;
  };
  const Case cases[] = {
      // 48 x 32 camera pixels of 160 nm at zoom 10: 7680 nm wide, a 1 um bar.
      {"empty.hdf5", "", {480, 320}, "scale bar 1000 nm (pixel size 160 nm, from " + dir / "empty.yaml)"},
      {"locs.hdf5", "", {480, 320}, "3 localizations, scale bar 1000 nm (pixel size 160 nm, from"},
      {"locs.hdf5", " --pixelsize 50", {480, 320}, "scale bar 200 nm (pixel size 50 nm, --pixelsize)"},
      {"locs.hdf5", " --width 20 --height 10 --zoom 2", {40, 20}, "pixel size 160 nm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table + c.options);
    CommandRun run = Pinpoint("render " + dir / c.table + " -o " + dir / "image.png" + c.options);
    ASSERT_EQ(run.status, 0) << run.output;
    // The image is the frame at the zoom; the PNG adds the scale bar's margin below it.
    const auto [width, height] = c.size;
    EXPECT_EQ(PngSize(dir / "image.png").first, width);
    EXPECT_GT(PngSize(dir / "image.png").second, height);
    EXPECT_NE(run.output.find(std::to_string(width) + "x" + std::to_string(height) + ","), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
  }
}

TEST(RenderFrame, TablesThatRecordNothingUsableAreNamed) {
  TempDir dir;
  LocalizationTable empty;
  SaveTable(empty, dir / "bare.csv", TableFormat::Csv, 100);
  SaveTable(RecordedTable(2, "-5"), dir / "bad.hdf5", TableFormat::Hdf5, 100);
  LocalizationTable badWidth = RecordedTable(2, "100");
  badWidth.movieInfo[0].second = "wide";
  SaveTable(badWidth, dir / "wide.hdf5", TableFormat::Hdf5, 100);
  testing::ExpectRefused(dir, {
      {"render " + dir / "bare.csv -o " + dir / "i.png", "records no frame size; give --width and --height"},
      {"render " + dir / "bad.hdf5 -o " + dir / "i.png", dir / "bad.yaml: Pixelsize is not a positive number ('-5')"},
      {"render " + dir / "wide.hdf5 -o " + dir / "i.png", dir / "wide.yaml: Width is not a positive integer ('wide')"},
  });
  // Without a recorded size the extent of the localizations is drawn, at 100 nm per pixel.
  SaveTable(RecordedTable(2, "100"), dir / "plain.csv", TableFormat::Csv, 100);
  CommandRun run = Pinpoint("render " + dir / "plain.csv -o " + dir / "i.png --zoom 4");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(PngSize(dir / "i.png").first, 16);
  EXPECT_NE(run.output.find("16x16,"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("pixel size 100 nm, the default; the table records none"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace pinpoint::cli
