// TIFF movies recognised by their header whatever their name, and pages whose declared size their
// data cannot hold refused before a frame is allocated.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <fstream>

#include "TempDir.h"
#include "io/MovieReader.h"

namespace pinpoint::cli {
namespace {

using testing::TempDir;

// Two 8x6 16-bit pages, pixel value page * 100 + index, in libtiff's mode ("w", "w8", "wb", "w8b").
void WriteSmallStack(const std::string& path, const char* mode) {
  TIFF* tif = TIFFOpen(path.c_str(), mode);
  ASSERT_NE(tif, nullptr);
  for (int page = 0; page < 2; ++page) {
    std::vector<uint16_t> pixels(8 * 6);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint16_t(page * 100 + i);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 8u);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 6u);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(16));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_MINISBLACK));
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 6u);
    TIFFWriteEncodedStrip(tif, 0, pixels.data(), tmsize_t(pixels.size() * 2));
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
}

TEST(TiffHeader, StacksWithoutATiffNameAreReadAsTiff) {
  TempDir dir;
  const std::pair<const char*, const char*> cases[] = {
      {"w", "movie"}, {"wb", "movie.dat"}, {"w8", "movie.raw"}, {"w8b", "movie.bin"}};
  for (const auto& [mode, name] : cases) {
    SCOPED_TRACE(std::string(mode) + " " + name);
    WriteSmallStack(dir / name, mode);
    EXPECT_TRUE(HasTiffSignature(dir / name));
    std::unique_ptr<MovieReader> movie = OpenMovie(dir / name);
    ASSERT_EQ(movie->Info().frames, 2);
    ASSERT_EQ(movie->Info().width, 8);
    std::vector<uint16_t> frame(8 * 6);
    movie->ReadFrame(1, frame.data());
    EXPECT_EQ(frame[0], 100);
    EXPECT_EQ(frame[47], 147);
  }
  // Raw bytes that only resemble a header stay raw.
  std::ofstream(dir / "raw.bin", std::ios::binary) << "II*";
  EXPECT_FALSE(HasTiffSignature(dir / "raw.bin"));
  std::ofstream(dir / "raw2.bin", std::ios::binary) << "MM*\\0";
  EXPECT_FALSE(HasTiffSignature(dir / "raw2.bin"));
}

// A classic little-endian TIFF of one page declaring width x height 16-bit pixels in `strips`
// strips of `stripBytes` bytes each (stored in full), with the given compression.
void WriteDeclaredPage(const std::string& path, uint32_t width, uint32_t height, uint32_t strips,
                       uint32_t stripBytes, uint16_t compression) {
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  constexpr uint16_t kShort = 3, kLong = 4;
  constexpr uint16_t kEntries = 9;
  const uint32_t arrays = 8 + 2 + 12 * kEntries + 4;  // strip offsets, then byte counts
  const uint32_t data = arrays + 8 * strips;
  const uint32_t rowsPerStrip = (height + strips - 1) / strips;
  // One strip's offset or count fits in its entry; several are stored at `arrays`.
  const uint32_t offsets = strips == 1 ? data : arrays, counts = strips == 1 ? stripBytes : arrays + 4 * strips;
  const Entry entries[kEntries] = {
      {256, kLong, 1, width},       {257, kLong, 1, height}, {258, kShort, 1, 16},
      {259, kShort, 1, compression}, {262, kShort, 1, 1},    {273, kLong, strips, offsets},
      {277, kShort, 1, 1},          {278, kLong, 1, rowsPerStrip}, {279, kLong, strips, counts}};
  std::string bytes = "II*";
  bytes += '\0';
  auto put = [&](uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes += char((value >> (8 * i)) & 0xff);
  };
  put(8, 4);
  put(kEntries, 2);
  for (const Entry& e : entries) {
    put(e.tag, 2), put(e.type, 2), put(e.count, 4);
    put(e.value, e.type == kShort ? 2 : 4);
    if (e.type == kShort) put(0, 2);
  }
  put(0, 4);
  if (strips > 1) {
    for (uint32_t i = 0; i < strips; ++i) put(data + i * stripBytes, 4);
    for (uint32_t i = 0; i < strips; ++i) put(stripBytes, 4);
  }
  bytes.append(size_t(strips) * stripBytes, '\x11');
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(TiffHeader, PagesDeclaringMoreThanTheirDataHoldsAreRefusedBeforeAllocating) {
  TempDir dir;
  struct Case {
    const char* name;
    uint32_t width, height, strips, stripBytes;
    uint16_t compression;
    const char* message;
  };
  const Case cases[] = {
      {"bomb.tif", 65536, 65536, 4, 500, COMPRESSION_NONE, "page 1 declares 65536x65536 uint16 pixels"},
      {"short.tif", 64, 64, 2, 64 * 64 - 1, COMPRESSION_NONE, "stores 8190 bytes of uncompressed pixels"},
      // One uncompressed strip: libtiff takes its byte count from the declared size, whose data
      // the file does not hold.
      {"one-strip-bomb.tif", 65536, 65536, 1, 2000, COMPRESSION_NONE, "frame 1) is cut off"},
      {"deflate-bomb.tif", 65536, 65536, 1, 2000, COMPRESSION_ADOBE_DEFLATE, "compressed bytes"},
      {"lzw-bomb.tif", 60000, 20000, 2, 700, COMPRESSION_LZW, "page 1 declares 60000x20000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteDeclaredPage(dir / c.name, c.width, c.height, c.strips, c.stripBytes, c.compression);
    try {
      OpenMovie(dir / c.name);
      ADD_FAILURE() << "opened";
    } catch (const MovieError& e) {
      EXPECT_NE(std::string(e.what()).find(dir / c.name), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // A page whose strip holds exactly its frame opens.
  WriteDeclaredPage(dir / "exact.tif", 64, 64, 2, 64 * 64, COMPRESSION_NONE);
  std::unique_ptr<MovieReader> movie = OpenMovie(dir / "exact.tif");
  std::vector<uint16_t> frame(64 * 64);
  movie->ReadFrame(0, frame.data());
  EXPECT_EQ(frame[100], 0x1111);
}

}  // namespace
}  // namespace pinpoint::cli
