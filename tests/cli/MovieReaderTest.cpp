/*
 * Checks movie reading by writing small TIFF and raw files, opening them with OpenMovie and
 * comparing the frames pixel by pixel. The writers and ExpectFrames both compute their values with
 * Pixel, so a reader that misplaces a row, tile, page or byte disagrees with the formula and no
 * expected data has to be stored. Other tests cut, flip or contradict the files and expect either
 * the complete frames with a truncation note or a MovieError that names the file. A file must be
 * closed before it is opened for reading, which is why the streams here are temporaries and the
 * TIFF handles are closed first.
 */
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <fstream>
#include <random>

#include "TempDir.h"
#include "io/MovieReader.h"
#include "io/TiffWriter.h"

namespace pinpoint::cli {
namespace {

using testing::TempDir;

// Pixel value of frame f at (x, y): distinct everywhere, so misplaced rows or pages show.
template <typename T>
T Pixel(int f, int x, int y) {
  // Rows step by 31, more than the widths used here, and frames by 1000, more than a whole frame
  // spans, so 16-bit values do not repeat within a movie. For uint8_t the cast wraps, f = 1, y =
  // 3, x = 2 giving 1095 and then 71, but the writer and the check wrap alike.
  return T(f * 1000 + y * 31 + x);
}

// One way to store the same pixels. The type has to agree with the template argument of
// WriteTestTiff, which takes the bits per sample from T but the sample format from here.
struct TiffLayout {
  PixelType type;
  bool bigTiff;
  bool tiled;
  bool bigEndian;
  uint16_t compression;
};

template <typename T>
void WriteTestTiff(const std::string& path, int width, int height, int frames, const TiffLayout& l) {
  // In libtiff's mode string "8" asks for BigTIFF, and "b" or "l" sets the byte order of the file:
  // a big-endian classic file is "wb". The pixels are handed over in the machine's own order
  // either way.
  std::string mode = std::string("w") + (l.bigTiff ? "8" : "") + (l.bigEndian ? "b" : "l");
  TIFF* tif = TIFFOpen(path.c_str(), mode.c_str());
  ASSERT_NE(tif, nullptr);
  const uint16_t format = l.type == PixelType::Float32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT;
  for (int f = 0; f < frames; ++f) {
    std::vector<T> pixels(size_t(width) * height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) pixels[size_t(y) * width + x] = Pixel<T>(f, x, y);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(8 * sizeof(T)));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, format);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_MINISBLACK));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, l.compression);
    if (l.tiled) {
      TIFFSetField(tif, TIFFTAG_TILEWIDTH, uint32_t(16));
      TIFFSetField(tif, TIFFTAG_TILELENGTH, uint32_t(16));
      // Tiles have a fixed size, so those at the right and bottom edges reach past the image and
      // are filled up with 0. At 21x17 the grid has four tiles, and the one at x0 = 16 holds 5
      // image columns and 11 of padding.
      std::vector<T> tile(16 * 16);
      for (int y0 = 0; y0 < height; y0 += 16)
        for (int x0 = 0; x0 < width; x0 += 16) {
          for (int r = 0; r < 16; ++r)
            for (int c = 0; c < 16; ++c)
              tile[r * 16 + c] = (y0 + r < height && x0 + c < width) ? Pixel<T>(f, x0 + c, y0 + r) : T(0);
          TIFFWriteTile(tif, tile.data(), uint32_t(x0), uint32_t(y0), 0, 0);
        }
    } else {
      // 17 rows make five strips of 3 and one of 2.
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(3));  // several strips, a short last one
      for (int y = 0; y < height; ++y) TIFFWriteScanline(tif, &pixels[size_t(y) * width], uint32_t(y));
    }
    // Ends the page and starts an empty one, so the tags are set again for each frame inside the
    // loop.
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
}

// T has to match the movie's pixel type, because ReadFrame fills a buffer sized for T. The size
// and frame count are asserted before that buffer is made.
template <typename T>
void ExpectFrames(MovieReader& reader, int width, int height, int frames) {
  ASSERT_EQ(reader.Info().width, width);
  ASSERT_EQ(reader.Info().height, height);
  ASSERT_EQ(reader.Info().frames, frames);
  std::vector<T> pixels(size_t(width) * height);
  // Four frames are read in the order 0, 3, 1: a jump to the end, then a step back. The remainder
  // keeps the last index valid for a movie of one frame.
  for (int f : {0, frames - 1, 1 % frames}) {  // sequential and random access
    reader.ReadFrame(f, pixels.data());
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        ASSERT_EQ(pixels[size_t(y) * width + x], (Pixel<T>(f, x, y))) << "frame " << f << " (" << x << ", " << y << ")";
  }
}

TEST(TiffMovieReader, ReadsEveryLayoutPageByPage) {
  const TiffLayout layouts[] = {
      {PixelType::UInt16, false, false, false, COMPRESSION_NONE},
      {PixelType::UInt16, true, false, false, COMPRESSION_NONE},   // BigTIFF
      {PixelType::UInt16, false, false, true, COMPRESSION_NONE},   // big-endian file
      {PixelType::UInt16, false, true, false, COMPRESSION_NONE},   // tiled
      {PixelType::UInt16, false, false, false, COMPRESSION_ADOBE_DEFLATE},
      {PixelType::UInt8, false, false, false, COMPRESSION_NONE},
      {PixelType::Float32, false, false, true, COMPRESSION_NONE},
  };
  TempDir dir;
  for (const TiffLayout& layout : layouts) {
    SCOPED_TRACE(std::string(PixelTypeName(layout.type)) + (layout.bigTiff ? " bigtiff" : "") +
                 (layout.tiled ? " tiled" : "") + (layout.bigEndian ? " big-endian" : "") +
                 " compression " + std::to_string(layout.compression));
    const std::string path = dir / "movie.tif";
    // Neither side is a multiple of the tile size 16, and the height is not a multiple of the
    // strip's 3 rows, so partial tiles and a short strip occur.
    const int width = 21, height = 17, frames = 4;
    // Turns the run-time pixel type into the template argument; the second switch does the same
    // for reading.
    switch (layout.type) {
      case PixelType::UInt8: WriteTestTiff<uint8_t>(path, width, height, frames, layout); break;
      case PixelType::UInt16: WriteTestTiff<uint16_t>(path, width, height, frames, layout); break;
      case PixelType::Float32: WriteTestTiff<float>(path, width, height, frames, layout); break;
    }
    auto reader = OpenMovie(path);
    EXPECT_EQ(reader->Info().type, layout.type);
    EXPECT_TRUE(reader->Info().truncation.empty());
    switch (layout.type) {
      case PixelType::UInt8: ExpectFrames<uint8_t>(*reader, width, height, frames); break;
      case PixelType::UInt16: ExpectFrames<uint16_t>(*reader, width, height, frames); break;
      case PixelType::Float32: ExpectFrames<float>(*reader, width, height, frames); break;
    }
  }
}

TEST(TiffMovieReader, TiffWriterStacksReadBack) {
  TempDir dir;
  const int width = 9, height = 5, frames = 3;
  TiffWriter writer(dir / "w.tif", width, height, frames);
  for (int f = 0; f < frames; ++f) {
    std::vector<uint16_t> page(width * height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) page[y * width + x] = Pixel<uint16_t>(f, x, y);
    writer.WritePage(page.data());
  }
  // Even with all the pages written, the final name must not exist until Close.
  EXPECT_FALSE(std::filesystem::exists(dir / "w.tif")) << "visible before Close";
  writer.Close();
  auto reader = OpenMovie(dir / "w.tif");
  ExpectFrames<uint16_t>(*reader, width, height, frames);
}

TEST(TiffMovieReader, RefusesPagesThatDisagreeOrCannotBeRead) {
  TempDir dir;
  // Second page of another size.
  {
    TIFF* tif = TIFFOpen((dir / "mixed.tif").c_str(), "w");
    // The pages are 8 and then 9 pixels wide; the reader has to compare them when opening, since
    // no frame is read in this test.
    for (int width : {8, 9}) {
      std::vector<uint16_t> row(width);
      TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width));
      TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(2));
      TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(16));
      TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
      for (uint32_t y = 0; y < 2; ++y) TIFFWriteScanline(tif, row.data(), y);
      TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
  }
  // RGB pages.
  {
    TIFF* tif = TIFFOpen((dir / "rgb.tif").c_str(), "w");
    std::vector<uint8_t> row(3 * 4);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(4));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(1));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_RGB));
    TIFFWriteScanline(tif, row.data(), 0);
    TIFFClose(tif);
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // loop opens it.
  std::ofstream(dir / "text.tif") << "not a tiff at all";
  const struct {
    const char* file;
    const char* message;
  } cases[] = {
      {"mixed.tif", "page 2 is 9x2 uint16 but page 1 is 8x2 uint16"},
      {"rgb.tif", "3 samples per pixel"},
      {"text.tif", "cannot open as TIFF"},
      {"missing.tif", "cannot open as TIFF"},
  };
  // missing.tif is never written, and it gets the same message as a file that is no TIFF.
  for (const auto& c : cases) {
    try {
      OpenMovie(dir / c.file);
      ADD_FAILURE() << c.file << " was accepted";
    } catch (const MovieError& e) {
      EXPECT_NE(std::string(e.what()).find(c.file), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty vector.
std::vector<char> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces what the file held, so tests can reuse one name, and the stream is closed on return.
void WriteBytes(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

TEST(TiffMovieReader, ATruncatedLastFrameLeavesTheCompleteFrames) {
  TempDir dir;
  const int width = 32, height = 32, frames = 5;
  TiffWriter writer(dir / "full.tif", width, height, frames);
  // The pages are identical, so one buffer serves as the expected content of each frame read back.
  std::vector<uint16_t> page(width * height, 7);
  for (int f = 0; f < frames; ++f) writer.WritePage(page.data());
  writer.Close();
  std::vector<char> bytes = ReadBytes(dir / "full.tif");
  // libtiff writes each page's data before its directory.
  TIFF* tif = TIFFOpen((dir / "full.tif").c_str(), "r");
  // Directories count from 0, so this selects the fifth page.
  TIFFSetDirectory(tif, frames - 1);
  uint64_t* offsets = nullptr;
  TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets);
  // The offsets array belongs to libtiff, so the value is copied before TIFFClose.
  uint64_t lastData = offsets[0];
  TIFFClose(tif);
  // The camera stopped while writing the last page: its data is cut and its directory missing.
  bytes.resize(lastData + 100);
  WriteBytes(dir / "cut.tif", bytes);
  auto reader = OpenMovie(dir / "cut.tif");
  EXPECT_EQ(reader->Info().frames, frames - 1);
  EXPECT_NE(reader->Info().truncation.find("after page 4"), std::string::npos)
      << reader->Info().truncation;
  std::vector<uint16_t> got(width * height);
  for (int f = 0; f < reader->Info().frames; ++f) {
    reader->ReadFrame(f, got.data());
    EXPECT_EQ(got, page);
  }
}

// Damaged files: cut at many lengths, bytes flipped at random, absurd tag values. Opening and
// reading every frame must either work or throw MovieError, never crash or hang (the sanitizer
// build runs this too).
TEST(TiffMovieReader, DamagedFilesGiveAClearErrorOrReadableFrames) {
  TempDir dir;
  TiffLayout layout{PixelType::UInt16, false, false, false, COMPRESSION_NONE};
  WriteTestTiff<uint16_t>(dir / "good.tif", 12, 10, 3, layout);
  const std::vector<char> good = ReadBytes(dir / "good.tif");
  // With a fixed seed the trial number in a failure message is enough to repeat it.
  std::mt19937 rng(42);
  // Catches MovieError alone, so another exception fails the test. The assertions inside return
  // from the lambda, not from the test, and the remaining damage is still tried.
  auto tryRead = [&](const std::vector<char>& bytes, const std::string& what) {
    WriteBytes(dir / "bad.tif", bytes);
    try {
      auto reader = OpenMovie(dir / "bad.tif");
      const MovieInfo& info = reader->Info();
      ASSERT_GT(info.frames, 0) << what;
      // Checked before the allocation below, so an absurd frame size fails here instead of asking
      // for the memory.
      ASSERT_LE(info.FrameBytes(), size_t(65536) * 65536 * 4) << what;
      std::vector<uint8_t> pixels(info.FrameBytes());
      for (int f = 0; f < info.frames; ++f) reader->ReadFrame(f, pixels.data());
    } catch (const MovieError& e) {
      EXPECT_NE(std::string(e.what()).find("bad.tif"), std::string::npos) << what << ": " << e.what();
    }
  };
  // Starts with an empty file and goes on in steps of 7 bytes, which puts cuts at varying places
  // within header, data and directories.
  for (size_t cut = 0; cut < good.size(); cut += 7)
    tryRead(std::vector<char>(good.begin(), good.begin() + long(cut)), "cut at " + std::to_string(cut));
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<char> bytes = good;
    // Flips 1 to 8 single bits, depending on the trial.
    for (int k = 0; k < 1 + trial % 8; ++k) bytes[rng() % bytes.size()] ^= char(1 << (rng() % 8));
    tryRead(bytes, "flip trial " + std::to_string(trial));
  }
  // Absurd values in the first directory's entries (tag counts, sizes, offsets).
  uint32_t ifd = 0;
  // In a classic TIFF, bytes 4 to 7 hold the offset of the first directory, which starts with a
  // 2-byte number of entries. The copy needs a machine with the file's little-endian order.
  std::memcpy(&ifd, &good[4], 4);
  uint16_t entries = 0;
  std::memcpy(&entries, &good[ifd], 2);
  for (uint16_t e = 0; e < entries; ++e)
    for (size_t field : {4u, 8u})  // count, value/offset
      for (uint32_t value : {0u, 0xFFFFFFFFu, 0x7FFFFFFFu, 65537u}) {
        std::vector<char> bytes = good;
        // An entry takes 12 bytes: tag (2), type (2), count (4), value or offset (4). The value of
        // entry 1 is therefore at ifd + 2 + 12 + 8 = ifd + 22.
        std::memcpy(&bytes[ifd + 2 + 12 * e + field], &value, 4);
        tryRead(bytes, "entry " + std::to_string(e) + " field " + std::to_string(field));
      }
}

TEST(RawMovieReader, SidecarAndExplicitLayoutReadTheSameFrames) {
  TempDir dir;
  const int width = 13, height = 6, frames = 3;
  std::vector<uint16_t> data;
  for (int f = 0; f < frames; ++f)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) data.push_back(Pixel<uint16_t>(f, x, y));
  std::vector<char> little(data.size() * 2), big(data.size() * 2);
  for (size_t i = 0; i < data.size(); ++i) {
    // The two buffers hold the same numbers with their bytes swapped: 1095 is 0x0447, stored as 47
    // 04 here and as 04 47 in big.
    little[2 * i] = char(data[i] & 0xFF), little[2 * i + 1] = char(data[i] >> 8);
    big[2 * i] = char(data[i] >> 8), big[2 * i + 1] = char(data[i] & 0xFF);
  }
  WriteBytes(dir / "little.raw", little);
  std::ofstream(dir / "little.yaml") << "Byte Order: <\nData Type: uint16\nFrames: 3\nHeight: 6\nWidth: 13\n";
  WriteBytes(dir / "big.raw", big);
  // A plain ">" would start a folded block in YAML, so it is quoted. The text after "---" is a
  // second document, and the layout has to come from the first.
  std::ofstream(dir / "big.yaml") << "Byte Order: '>'\nData Type: uint16\nFrames: 3\nHeight: 6\nWidth: 13\n"
                                  << "---\nGenerated by: camera\n";
  WriteBytes(dir / "bare.bin", little);
  // No sidecar lies beside bare.bin, so size, type and byte order are passed in; false goes with
  // the little-endian bytes written above.
  RawLayout layout{width, height, PixelType::UInt16, false};
  for (const std::string& name : {"little.raw", "big.raw"}) {
    SCOPED_TRACE(name);
    auto reader = OpenMovie(dir / name);
    ExpectFrames<uint16_t>(*reader, width, height, frames);
  }
  auto bare = OpenMovie(dir / "bare.bin", &layout);
  ExpectFrames<uint16_t>(*bare, width, height, frames);
}

TEST(RawMovieReader, TruncationAndDisagreementWithTheSidecar) {
  TempDir dir;
  // 32 bytes per frame, so the cases below are 96, 91, 64, 98 and 31 bytes. 91 bytes hold two
  // whole frames and 27 bytes of a third, while 98 is more than the sidecar describes and is
  // refused, not cut down.
  const size_t frameBytes = 4 * 4 * 2;
  std::ofstream(dir / "m.yaml") << "Byte Order: <\nData Type: uint16\nFrames: 3\nHeight: 4\nWidth: 4\n";
  struct Case {
    size_t bytes;
    int frames;  // -1: refused
    bool truncated;
    const char* message;
  } cases[] = {
      {3 * frameBytes, 3, false, ""},
      {3 * frameBytes - 5, 2, true, "2 complete frames of the 3"},
      {2 * frameBytes, 2, true, "2 complete frames of the 3"},
      {3 * frameBytes + 2, -1, false, "describes 3 frames"},
      {frameBytes - 1, -1, false, "no complete frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    WriteBytes(dir / "m.raw", std::vector<char>(c.bytes, 1));
    try {
      auto reader = OpenMovie(dir / "m.raw");
      // For a case that should be refused, the -1 also fails this line if the file opens after
      // all.
      EXPECT_EQ(reader->Info().frames, c.frames);
      EXPECT_EQ(!reader->Info().truncation.empty(), c.truncated);
      // The empty message of the complete case is found in any text, so the line above is what
      // checks that there is no note.
      EXPECT_NE(reader->Info().truncation.find(c.message), std::string::npos) << reader->Info().truncation;
    } catch (const MovieError& e) {
      // A refusal is right just for the cases marked -1.
      EXPECT_EQ(c.frames, -1) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(RawMovieReader, BadSidecarsNameTheFileAndTheKey) {
  TempDir dir;
  // 64 bytes are enough for the 4x4 uint16 frame that most of the sidecars describe, so it is the
  // sidecar that has to be refused.
  WriteBytes(dir / "m.raw", std::vector<char>(64, 0));
  const struct {
    const char* yaml;
    const char* message;
  } cases[] = {
      {"Data Type: uint16\nFrames: 1\nHeight: 4\n", "'Width' is missing"},
      {"Data Type: int7\nFrames: 1\nHeight: 4\nWidth: 4\n", "unknown pixel type 'int7'"},
      {"Data Type: uint16\nFrames: many\nHeight: 4\nWidth: 4\n", "value of 'Frames'"},
      {"Data Type: uint16\nFrames: 1\nHeight: 4\nWidth: -4\n", "unusable frame size"},
      {"Byte Order: sideways\nData Type: uint16\nFrames: 1\nHeight: 4\nWidth: 4\n", "Byte Order"},
      {"[unclosed\n", "not valid YAML"},
      {"- a list\n", "not a YAML mapping"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "m.yaml") << c.yaml;
    try {
      OpenMovie(dir / "m.raw");
      ADD_FAILURE() << c.yaml;
    } catch (const MovieError& e) {
      // The fault lies in the sidecar, so the message has to name m.yaml although m.raw was
      // opened.
      EXPECT_NE(std::string(e.what()).find("m.yaml"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // With the sidecar gone and no layout passed, nothing tells the frame size, and opening must
  // fail rather than guess.
  std::filesystem::remove(dir / "m.yaml");
  EXPECT_THROW(OpenMovie(dir / "m.raw"), MovieError) << "no sidecar and no layout";
}

}  // namespace
}  // namespace pinpoint::cli
