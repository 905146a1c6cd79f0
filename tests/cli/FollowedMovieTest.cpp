// A TIFF that is still being written, read on from where the reader was: the pieces of a page
// (pixels, directory, the previous directory's link to it) arrive in any order a writer uses, and
// a page is taken only once all of it is in the file; classic TIFF and BigTIFF (4- and 8-byte
// links). Through --follow: a file cut off inside a page keeps its complete frames and says
// where it was cut, and a movie that holds the frames its metadata declares ends at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "CommandRun.h"
#include "TempDir.h"
#include "io/MovieReader.h"

namespace pinpoint::cli {
namespace {

using testing::TempDir;

constexpr int kSide = 8;
constexpr size_t kPageBytes = kSide * kSide * 2;

uint16_t PixelOf(int page, int i) { return uint16_t(1000 + 100 * page + i); }

// Writes a little-endian TIFF (classic or BigTIFF) of 8x8 uint16 pages piece by piece, each piece
// flushed, as a camera's software appends it.
class PageWriter {
 public:
  PageWriter(const std::string& path, bool bigTiff, const std::string& description = "")
      : big_(bigTiff), description_(description) {
    file_ = std::fopen(path.c_str(), "wb+");
    if (big_) Put({'I', 'I', 43, 0, 8, 0, 0, 0}), Number(0, 8);
    else Put({'I', 'I', 42, 0}), Number(0, 4);
    link_ = big_ ? 8 : 4;
  }
  ~PageWriter() { std::fclose(file_); }

  // One page's pieces, laid out at the end of the file: pixels then directory, or (directoryFirst)
  // directory then pixels.
  struct Page {
    std::vector<uint8_t> pixels, directory;
    uint64_t pixelsAt = 0, directoryAt = 0, linkAt = 0;
  };

  Page Plan(int page, bool directoryFirst) {
    Page p;
    for (int i = 0; i < kSide * kSide; ++i) {
      const uint16_t v = PixelOf(page, i);
      p.pixels.push_back(uint8_t(v & 0xff));
      p.pixels.push_back(uint8_t(v >> 8));
    }
    const uint64_t end = planned_;
    std::string text = page == 0 ? description_ : "";
    const int entries = text.empty() ? 9 : 10;
    const size_t directoryBytes = (big_ ? 16 : 6) + size_t(entries) * (big_ ? 20 : 12) + (text.empty() ? 0 : text.size() + 1);
    p.directoryAt = directoryFirst ? end : end + kPageBytes;
    p.pixelsAt = directoryFirst ? end + directoryBytes : end;
    const uint64_t textAt = p.directoryAt + directoryBytes - (text.empty() ? 0 : text.size() + 1);
    auto& d = p.directory;
    Append(d, uint64_t(entries), big_ ? 8 : 2);
    auto entry = [&](uint16_t tag, uint16_t type, uint64_t count, uint64_t value) {
      Append(d, tag, 2), Append(d, type, 2), Append(d, count, big_ ? 8 : 4), Append(d, value, big_ ? 8 : 4);
    };
    entry(256, 3, 1, kSide);                                           // width
    entry(257, 3, 1, kSide);                                           // height
    entry(258, 3, 1, 16);                                              // bits per sample
    entry(259, 3, 1, 1);                                               // no compression
    entry(262, 3, 1, 1);                                               // black is zero
    if (!text.empty()) entry(270, 2, text.size() + 1, textAt);         // description
    entry(273, 4, 1, p.pixelsAt);                                      // strip offset
    entry(277, 3, 1, 1);                                               // one sample per pixel
    entry(278, 3, 1, kSide);                                           // rows per strip
    entry(279, 4, 1, kPageBytes);                                      // strip bytes
    p.linkAt = p.directoryAt + d.size();
    Append(d, 0, big_ ? 8 : 4);                                        // no next page yet
    d.insert(d.end(), text.begin(), text.end());
    if (!text.empty()) d.push_back(0);
    planned_ = end + kPageBytes + directoryBytes;
    return p;
  }

  void PixelsPart(const Page& p, size_t from, size_t to) { At(p.pixelsAt + from, p.pixels.data() + from, to - from); }
  void DirectoryPart(const Page& p, size_t from, size_t to) {
    At(p.directoryAt + from, p.directory.data() + from, to - from);
  }
  void Link(const Page& p) {
    std::vector<uint8_t> raw;
    Append(raw, p.directoryAt, big_ ? 8 : 4);
    At(link_, raw.data(), raw.size());
    link_ = p.linkAt;
  }
  void Whole(int page) {
    const Page p = Plan(page, false);
    PixelsPart(p, 0, p.pixels.size());
    DirectoryPart(p, 0, p.directory.size());
    Link(p);
  }

 private:
  static void Append(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(value >> (8 * i)));
  }
  void Put(std::vector<uint8_t> bytes) { std::fwrite(bytes.data(), 1, bytes.size(), file_); }
  void Number(uint64_t value, int bytes) {
    std::vector<uint8_t> raw;
    Append(raw, value, bytes);
    Put(raw);
    planned_ = uint64_t(std::ftell(file_));
  }
  void At(uint64_t offset, const uint8_t* bytes, size_t n) {
    std::fseek(file_, long(offset), SEEK_SET);
    std::fwrite(bytes, 1, n, file_);
    std::fflush(file_);
  }

  bool big_;
  std::string description_;
  std::FILE* file_;
  uint64_t link_ = 0, planned_ = 0;
};

void ExpectFrames(MovieReader& movie, std::vector<int> order) {
  std::vector<uint16_t> pixels(kSide * kSide);
  for (int f : order) {
    movie.ReadFrame(f, pixels.data());
    EXPECT_EQ(pixels[0], PixelOf(f, 0)) << "frame " << f;
    EXPECT_EQ(pixels.back(), PixelOf(f, kSide * kSide - 1)) << "frame " << f;
  }
}

// How a page is half there: what is written before the reader looks, the rest after.
struct HalfPage {
  const char* name;
  bool directoryFirst;
  void (*before)(PageWriter&, const PageWriter::Page&);
  void (*after)(PageWriter&, const PageWriter::Page&);
};

const HalfPage kHalfPages[] = {
    {"linked before its directory is written", false,
     [](PageWriter& w, const PageWriter::Page& p) { w.PixelsPart(p, 0, kPageBytes), w.Link(p); },
     [](PageWriter& w, const PageWriter::Page& p) { w.DirectoryPart(p, 0, p.directory.size()); }},
    {"half its directory written", false,
     [](PageWriter& w, const PageWriter::Page& p) {
       w.PixelsPart(p, 0, kPageBytes), w.Link(p), w.DirectoryPart(p, 0, p.directory.size() / 2);
     },
     [](PageWriter& w, const PageWriter::Page& p) { w.DirectoryPart(p, p.directory.size() / 2, p.directory.size()); }},
    {"directory and link before its pixels", true,
     [](PageWriter& w, const PageWriter::Page& p) { w.DirectoryPart(p, 0, p.directory.size()), w.Link(p); },
     [](PageWriter& w, const PageWriter::Page& p) { w.PixelsPart(p, 0, kPageBytes); }},
    {"half its pixels written", true,
     [](PageWriter& w, const PageWriter::Page& p) {
       w.DirectoryPart(p, 0, p.directory.size()), w.Link(p), w.PixelsPart(p, 0, kPageBytes / 2);
     },
     [](PageWriter& w, const PageWriter::Page& p) { w.PixelsPart(p, kPageBytes / 2, kPageBytes); }},
    {"written but not yet linked", false,
     [](PageWriter& w, const PageWriter::Page& p) {
       w.PixelsPart(p, 0, kPageBytes), w.DirectoryPart(p, 0, p.directory.size());
     },
     [](PageWriter& w, const PageWriter::Page& p) { w.Link(p); }},
};

TEST(FollowedTiff, APageIsTakenOnlyOnceAllOfItIsWritten) {
  for (const bool big : {false, true}) {
    for (const HalfPage& half : kHalfPages) {
      SCOPED_TRACE(std::string(big ? "BigTIFF, " : "TIFF, ") + "the third page " + half.name);
      TempDir dir;
      const std::string path = dir / "live.tif";
      PageWriter writer(path, big);
      writer.Whole(0), writer.Whole(1);
      auto movie = OpenTiffMovie(path);
      ASSERT_EQ(movie->Info().frames, 2);

      const PageWriter::Page third = writer.Plan(2, half.directoryFirst);
      half.before(writer, third);
      EXPECT_EQ(movie->Grow(), Growth::Same);
      EXPECT_EQ(movie->Info().frames, 2);
      ExpectFrames(*movie, {1, 0});

      half.after(writer, third);
      EXPECT_EQ(movie->Grow(), Growth::More);
      EXPECT_EQ(movie->Info().frames, 3);
      EXPECT_EQ(movie->Info().truncation, "");
      ExpectFrames(*movie, {2});

      // Several pages at once, then none: the frames in any order, also read in parallel runs.
      for (int p = 3; p < 7; ++p) writer.Whole(p);
      EXPECT_EQ(movie->Grow(), Growth::More);
      EXPECT_EQ(movie->Grow(), Growth::Same);
      ASSERT_EQ(movie->Info().frames, 7);
      ExpectFrames(*movie, {5, 0, 6, 2, 3, 1, 4});
      std::vector<uint16_t> all(7 * kSide * kSide);
      movie->ReadFrames(0, 7, all.data());
      for (int f = 0; f < 7; ++f) EXPECT_EQ(all[size_t(f) * kSide * kSide + 5], PixelOf(f, 5)) << "frame " << f;
      // The parallel runs' handles learn of pages written after they were opened.
      writer.Whole(7), writer.Whole(8);
      EXPECT_EQ(movie->Grow(), Growth::More);
      all.resize(9 * kSide * kSide);
      movie->ReadFrames(0, 9, all.data());
      for (int f = 0; f < 9; ++f) EXPECT_EQ(all[size_t(f) * kSide * kSide + 5], PixelOf(f, 5)) << "frame " << f;
      movie->ReadFrames(6, 3, all.data());
      for (int f = 6; f < 9; ++f) EXPECT_EQ(all[size_t(f - 6) * kSide * kSide + 5], PixelOf(f, 5)) << "frame " << f;
    }
  }
}

TEST(FollowedTiff, AHalfWrittenPageSaysWhatIsMissing) {
  struct Case {
    int half;
    const char* says;
  };
  const Case cases[] = {{0, "its next page lies past the end"},
                        {1, "its next page cannot be read yet"},
                        {2, "is cut off at the end of the file"},
                        {3, "is cut off at the end of the file"},
                        {4, ""}};
  for (const Case& c : cases) {
    const HalfPage& half = kHalfPages[c.half];
    SCOPED_TRACE(std::string("the third page ") + half.name);
    TempDir dir;
    PageWriter writer(dir / "live.tif", false);
    writer.Whole(0), writer.Whole(1);
    auto movie = OpenTiffMovie(dir / "live.tif");
    half.before(writer, writer.Plan(2, half.directoryFirst));
    EXPECT_EQ(movie->Grow(), Growth::Same);
    if (*c.says) EXPECT_NE(movie->Info().truncation.find(c.says), std::string::npos) << movie->Info().truncation;
    else EXPECT_EQ(movie->Info().truncation, "");
  }
}

// A later page of another size or type is held as the cut, not taken; the frames before stay.
TEST(FollowedTiff, APageOfAnotherSizeIsNotTaken) {
  TempDir dir;
  PageWriter writer(dir / "live.tif", false);
  writer.Whole(0);
  auto movie = OpenTiffMovie(dir / "live.tif");
  PageWriter::Page odd = writer.Plan(1, false);
  odd.directory[2 + 8] = kSide + 1;  // the width's value
  writer.PixelsPart(odd, 0, kPageBytes), writer.DirectoryPart(odd, 0, odd.directory.size()), writer.Link(odd);
  EXPECT_EQ(movie->Grow(), Growth::Same);
  EXPECT_EQ(movie->Info().frames, 1);
  EXPECT_NE(movie->Info().truncation.find("page 2 is 9x8 uint16 but page 1 is 8x8 uint16"), std::string::npos)
      << movie->Info().truncation;
  ExpectFrames(*movie, {0});
}

TEST(FollowedTiff, TheToolLocalizesTheFramesBeforeACutAndEndsAtTheDeclaredFrames) {
  {  // the camera stopped inside the fourth page: three frames, and the cut said
    TempDir dir;
    const std::string path = dir / "cut.tif";
    {
      PageWriter writer(path, true);
      for (int p = 0; p < 3; ++p) writer.Whole(p);
      const PageWriter::Page fourth = writer.Plan(3, true);
      kHalfPages[3].before(writer, fourth);
    }
    const testing::CommandRun run = testing::Pinpoint("localize " + path + " -o " + dir / "cut.csv --follow --follow-timeout 0.5 --sigma 1.3 -q");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("the last page (frame 4) is cut off at the end of the file; localized the 3 complete frames"),
              std::string::npos)
        << run.output;
  }
  {  // the metadata declares three frames: the third ends following, long before the quiet time
    TempDir dir;
    const std::string path = dir / "declared.tif";
    PageWriter writer(path, false, "ImageJ=1.54f\nimages=3\nframes=3\n");
    writer.Whole(0);
    MovieOptions follow;
    follow.followSeconds = 30;
    auto movie = OpenMovie(path, follow);
    const auto started = std::chrono::steady_clock::now();
    std::thread camera([&] {
      for (int p = 1; p < 3; ++p) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        writer.Whole(p);
      }
    });
    int frames = 0;
    while (movie->WaitForFrames(frames + 1)) ++frames;
    camera.join();
    EXPECT_EQ(frames, 3);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 10);
    ExpectFrames(*movie, {0, 1, 2});
  }
}

}  // namespace
}  // namespace pinpoint::cli
