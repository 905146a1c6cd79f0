// `pinpoint render` images: the library's image above, unchanged by the scale bar, which lies in
// a margin below with a label that matches its length; 16-bit TIFFs hold the same image; the
// blur and colour options.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <cmath>

#include "CommandRun.h"
#include "TempDir.h"
#include "io/LocalizationTable.h"
#include "io/Render.h"
#include "io/ScaleBar.h"

namespace pinpoint::cli {
namespace {

using testing::CommandRun;
using testing::Pinpoint;
using testing::TempDir;

// One decoded image, its rows packed without padding. The sizes stay 0 when reading fails, so a
// caller's assertion on the width also catches a missing or broken file.
struct Png {
  int width = 0, height = 0;
  std::vector<png_byte> pixels;
};

Png ReadPng(const std::string& path, png_uint_32 format) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  Png out;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return out;
  // The format has to be set between the two libpng calls: beginning the read fills it in from the
  // file, while PNG_IMAGE_SIZE and the finishing call use it for the buffer size and the
  // conversion.
  png.format = format;
  out.pixels.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, out.pixels.data(), 0, nullptr)) return {};
  out.width = int(png.width), out.height = int(png.height);
  return out;
}

// The longest run of white pixels in a row at or below `top`, and its row.
std::pair<int, int> LongestWhiteRun(const Png& png, int top) {
  // Indexing takes one byte per pixel, so the image must have been read as PNG_FORMAT_GRAY.
  // Without any white pixel the result is {0, -1}; among equally long runs the topmost row wins.
  int best = 0, bestRow = -1;
  for (int y = top; y < png.height; ++y)
    for (int x = 0, run = 0; x < png.width; ++x) {
      run = png.pixels[size_t(y) * png.width + x] == 255 ? run + 1 : 0;
      if (run > best) best = run, bestRow = y;
    }
  return {best, bestRow};
}

// Localizations over the whole 48 x 32 frame, to its last row and column, with 160 nm pixels.
LocalizationTable FullFrameTable(bool is3D) {
  LocalizationTable table;
  table.is3D = is3D;
  // 7 and 32 share no factor, so y visits every row up to 31.2 while x reaches 47.3. z steps
  // through -200 to 200 nm.
  for (int i = 0; i < 200; ++i) {
    Localization l{};
    l.x = float(i % 48) + 0.3f, l.y = float((i * 7) % 32) + 0.2f, l.z = float(i % 5) * 100 - 200;
    l.crlbX = l.crlbY = 0.05f + 0.001f * float(i % 10);
    table.locs.push_back(l);
  }
  // The render commands below pass neither frame size nor camera pixel size, so the table has to
  // carry both.
  table.movieInfo = {{"Width", "48"}, {"Height", "32"}, {"Frames", "10"}};
  table.settings = {{"Pixelsize", "160"}};
  return table;
}

TEST(RenderImage, TheScaleBarLiesInAMarginBelowTheUnchangedImage) {
  TempDir dir;
  const LocalizationTable table = FullFrameTable(false);
  SaveTable(table, dir / "locs.hdf5", TableFormat::Hdf5, 100);
  // The / binds tighter than +, so the options after each file name are simply part of the string
  // appended to the directory.
  CommandRun run = Pinpoint("render " + dir / "locs.hdf5 -o " + dir / "image.png --zoom 10");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("480x320, 200 localizations, scale bar 1000 nm (pixel size 160 nm"), std::string::npos) << run.output;

  // The library's image of the same table, as the tool quantises it.
  RenderOptions options;
  options.zoom = 10, options.width = 48, options.height = 32, options.pixelSizeNm = 160;
  const DisplayImage expected = ApplyContrast(RenderDensity(table, options), options);
  const Png png = ReadPng(dir / "image.png", PNG_FORMAT_GRAY);
  ASSERT_EQ(png.width, 480);
  ASSERT_GT(png.height, 320);
  size_t differing = 0, lit = 0;
  // The margin only adds rows below and the width is the same, so index i means the same pixel in
  // both images. The height assertion above keeps it in range.
  for (size_t i = 0; i < expected.values.size(); ++i) {
    differing += png.pixels[i] != png_byte(std::lround(double(expected.values[i]) * 255));
    // Two black images would also agree, so lit pixels are counted as well.
    lit += png.pixels[i] > 0;
  }
  EXPECT_EQ(differing, 0u);
  EXPECT_GT(lit, 200u);
  // The bar: 1000 nm at 16 nm per output pixel, to half a pixel, in the margin.
  const auto [run_, row] = LongestWhiteRun(png, 320);
  // Image rows are 0 to 319 and the margin starts at 320, so the bar must leave at least one row
  // free above it.
  EXPECT_GT(row, 320);
  // 1000 / 16 is 62.5 pixels: a bar of 62 gives 992 nm and one of 63 gives 1008 nm, and both are
  // just within the tolerance.
  EXPECT_NEAR(run_ * 16.0, 1000.0, 8.0);
}

TEST(RenderImage, TheLabelNamesTheBarsLength) {
  struct Case {
    int width;
    float nmPerPixel;
    float barNm;
    const char* label;
  };
  // The expected bars span a tenth to a fifth of the image width: 200 of 2000 nm in the first
  // case, 10000 of 50000 nm in the fourth. Labels change to micrometres from 1000 nm; \xc2\xb5 is
  // the micro sign in UTF-8. The last image is only 8 pixels wide, with a bar of one pixel.
  for (const Case& c : {Case{200, 10, 200, "200 nm"}, Case{480, 16, 1000, "1 \xc2\xb5m"}, Case{640, 2.5f, 200, "200 nm"},
                        Case{1000, 50, 10000, "10 \xc2\xb5m"}, Case{8, 100, 100, "100 nm"}}) {
    SCOPED_TRACE(c.label);
    const int height = 20;
    std::vector<uint8_t> pixels(size_t(c.width) * height);
    // Neighbouring pixels differ and no value exceeds 250, so shifted rows or white drawn into the
    // image show up in the comparison with the copy.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 37 % 251);
    const std::vector<uint8_t> image = pixels;
    const ScaleBar bar = AppendScaleBar(pixels, c.width, height, 1, c.nmPerPixel);
    EXPECT_EQ(bar.lengthNm, c.barNm);
    EXPECT_EQ(bar.label, c.label);
    EXPECT_NEAR(bar.lengthPixels * c.nmPerPixel, c.barNm, c.nmPerPixel / 2);
    ASSERT_EQ(pixels.size(), size_t(c.width) * (height + bar.marginHeight));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), pixels.begin()));
    // The bar's rows hold the bar alone, white over its length; the rows above it are empty.
    for (int y = height; y < bar.barTop + bar.barThickness; ++y) {
      const auto row = pixels.begin() + std::ptrdiff_t(y) * c.width;
      EXPECT_EQ(std::count(row, row + c.width, 255), y < bar.barTop ? 0 : bar.lengthPixels) << y;
      // White and black together must fill the row, which rules out grey pixels: 20 white and 180
      // black in the first case. barTop counts from the top of the enlarged image, not from the
      // margin.
      EXPECT_EQ(std::count(row, row + c.width, 0), y < bar.barTop ? c.width : c.width - bar.lengthPixels) << y;
    }
    EXPECT_GT(std::count(pixels.begin() + std::ptrdiff_t(bar.barTop + bar.barThickness) * c.width, pixels.end(), 255), 0);
  }
}

// The first page of a 16-bit TIFF: samples per pixel and the values.
std::pair<int, std::vector<uint16_t>> ReadTiff16(const std::string& path, int width, int height) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return {0, {}};
  uint16_t samples = 0, bits = 0;
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  std::vector<uint16_t> values(size_t(width) * height * samples);
  // A mismatch empties the values instead of returning, so the file is still closed, no scanline
  // is read into a buffer of the wrong size, and the caller's size check fails.
  if (bits != 16 || int(w) != width || int(h) != height) values.clear();
  for (int y = 0; y < height && !values.empty(); ++y)
    TIFFReadScanline(tif, &values[size_t(y) * width * samples], uint32_t(y));
  TIFFClose(tif);
  return {samples, values};
}

TEST(RenderImage, SixteenBitTiffsHoldTheImageGreyOrColouredByZ) {
  TempDir dir;
  SaveTable(FullFrameTable(true), dir / "locs3d.hdf5", TableFormat::Hdf5, 100);
  // The expected images are rendered from the reloaded table, so both sides start from the values
  // the file holds.
  const LocalizationTable table = LoadTable(dir / "locs3d.hdf5", 100);
  struct Case {
    std::string options;
    int samples;
    RenderOptions render;
  };
  RenderOptions grey, colour, fixed, counted;
  colour.colorByZ = true;
  fixed.fixedSigmaNm = 32;
  counted.histogram = true;
  // Each case pairs command-line options with the equivalent library settings. All write the same
  // image.tif, so later runs must replace an existing output.
  for (const Case& c : {Case{"", 1, grey}, Case{" --color-by-z --percentile 90", 3, colour},
                        Case{" --blur fixed --sigma-nm 32", 1, fixed}, Case{" --blur none", 1, counted}}) {
    SCOPED_TRACE(c.options);
    CommandRun run = Pinpoint("render " + dir / "locs3d.hdf5 -o " + dir / "image.tif --zoom 4" + c.options);
    ASSERT_EQ(run.status, 0) << run.output;
    RenderOptions options = c.render;
    options.zoom = 4, options.width = 48, options.height = 32, options.pixelSizeNm = 160;
    if (c.samples == 3) options.percentile = 90;
    const DisplayImage expected = ApplyContrast(RenderDensity(table, options), options);
    const auto [samples, values] = ReadTiff16(dir / "image.tif", 192, 128);
    EXPECT_EQ(samples, c.samples);
    // Colour holds three values per pixel: 192 x 128 gives 24576 values in grey and 73728 in
    // colour. Stopping here also keeps the loop below from indexing an empty result.
    ASSERT_EQ(values.size(), expected.values.size());
    size_t differing = 0;
    for (size_t i = 0; i < values.size(); ++i)
      differing += values[i] != uint16_t(std::lround(double(expected.values[i]) * 65535));
    EXPECT_EQ(differing, 0u);
    // Reaching full scale shows that the grey images are not merely equally black.
    if (c.samples == 1) EXPECT_EQ(*std::max_element(values.begin(), values.end()), 65535);
  }
}

TEST(RenderImage, OptionsThatDoNotGoTogetherAreRefused) {
  TempDir dir;
  SaveTable(FullFrameTable(false), dir / "locs.hdf5", TableFormat::Hdf5, 100);
  // The blur options are tried each without the other. The colour case relies on the table being
  // 2D, and zoom 100000 would ask for 4.8 million by 3.2 million pixels.
  testing::ExpectRefused(dir, {
      {"render " + dir / "locs.hdf5 -o " + dir / "i.png --blur fixed", "--blur fixed and --sigma-nm go together"},
      {"render " + dir / "locs.hdf5 -o " + dir / "i.png --sigma-nm 20", "--blur fixed and --sigma-nm go together"},
      {"render " + dir / "locs.hdf5 -o " + dir / "i.png --color-by-z", "--color-by-z: the table has no z"},
      {"render " + dir / "locs.hdf5 -o " + dir / "i.png --zoom 2 --image-pixelsize 10", "excludes"},
      {"render " + dir / "locs.hdf5 -o " + dir / "i.png --zoom 100000", "use a smaller zoom"},
  });
  // --image-pixelsize: 160 nm camera pixels at 20 nm: zoom 8.
  CommandRun run = Pinpoint("render " + dir / "locs.hdf5 -o " + dir / "i.png --image-pixelsize 20");
  ASSERT_EQ(run.status, 0) << run.output;
  // 48 x 8 is 384 and 32 x 8 is 256.
  EXPECT_NE(run.output.find("384x256"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace pinpoint::cli
