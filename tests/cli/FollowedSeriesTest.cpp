// Movies still being written that span several files, and the end of a followed movie at its
// writer's close. A series is written page by page (each file a prefix of a finished file at a
// time, as a camera appends): a Micro-Manager series goes on in a continuation file, an OME-XML
// series in the files its TiffData name (not there when following begins), an ImageJ
// hyperstack's channels arrive interleaved. Each look takes the new pages without opening the
// series anew, and the frames are the finished series' frames. Followed through OpenMovie, the
// movie ends soon after the writer closes the file being written, with every frame; a file kept
// open ends by the quiet time; a file closed inside a page says where it was cut. The tool, run
// with --follow while the test writes the movie, ends soon after the close.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "CommandRun.h"
#include "MetadataTiffs.h"
#include "TempDir.h"
#include "io/MovieReader.h"

namespace pinpoint::cli {
namespace {

using testing::FramePages;
using testing::OmeXml;
using testing::TempDir;
using testing::TiffPagesLayout;
using testing::WriteMetadataTiff;
using Clock = std::chrono::steady_clock;

std::vector<char> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where each page of a finished file ends: libtiff writes a page's pixels, then its directory,
// so page k is whole once the file reaches page k + 1's pixels.
std::vector<size_t> PageEnds(const std::string& path) {
  std::vector<size_t> starts;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  EXPECT_NE(tif, nullptr);
  do {
    uint64_t* offsets = nullptr;
    TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets);
    starts.push_back(size_t(offsets[0]));
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  std::vector<size_t> ends(starts.begin() + 1, starts.end());
  ends.push_back(Bytes(path).size());
  return ends;
}

// Writes a finished file again, a piece at a time, through one descriptor kept open until Close
// (and not inherited by the programs the test starts, which would keep the file open).
class Replay {
 public:
  Replay(const std::string& finished, const std::string& live)
      : bytes_(Bytes(finished)), ends_(PageEnds(finished)), fd_(open(live.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    EXPECT_GE(fd_, 0) << live;
  }
  ~Replay() { Close(); }
  int Pages() const { return int(ends_.size()); }
  // The file up to the end of page `page` (counted from 1), or up to `extra` bytes beyond.
  void To(int page, size_t extra = 0) { Upto(std::min(bytes_.size(), (page == 0 ? 8 : ends_[size_t(page - 1)]) + extra)); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  void Upto(size_t end) {
    if (end > written_) ASSERT_EQ(pwrite(fd_, bytes_.data() + written_, end - written_, off_t(written_)), ssize_t(end - written_));
    written_ = std::max(written_, end);
  }
  std::vector<char> bytes_;
  std::vector<size_t> ends_;
  int fd_;
  size_t written_ = 0;
};

std::string MicroManagerJson(int channel, int position) {
  return "{\"ChannelIndex\":" + std::to_string(channel) + ",\"PositionIndex\":" + std::to_string(position) + "}";
}

// The two files of a Micro-Manager series of one channel: `name`.ome.tif with `firstPages` pages
// and its continuation `name`_1.ome.tif with `restPages`, written into `dir`.
void WriteMicroManagerSeries(const TempDir& dir, const std::string& name, int firstPages, int restPages) {
  TiffPagesLayout first, rest;
  first.pages = firstPages, rest.pages = restPages, rest.firstPage = firstPages;
  first.cameraJson.assign(size_t(firstPages), MicroManagerJson(0, 0));
  rest.cameraJson.assign(size_t(restPages), MicroManagerJson(0, 0));
  WriteMetadataTiff(dir / (name + ".ome.tif"), first);
  WriteMetadataTiff(dir / (name + "_1.ome.tif"), rest);
}

std::string OmeSeriesXml() {
  return OmeXml({"DimensionOrder=\"XYCZT\" SizeX=\"6\" SizeY=\"5\" SizeC=\"1\" SizeZ=\"1\" SizeT=\"5\" Type=\"uint16\">"
                 "<TiffData IFD=\"0\" PlaneCount=\"2\"><UUID FileName=\"o.ome.tif\">urn:uuid:1</UUID></TiffData>"
                 "<TiffData FirstT=\"2\" IFD=\"0\" PlaneCount=\"3\"><UUID FileName=\"o_b.ome.tif\">urn:uuid:2</UUID></TiffData>"});
}

struct SeriesFile {
  std::string name;
  TiffPagesLayout layout;
};

// A series of files and the pages (counted over the series) its chosen frames are.
struct SeriesCase {
  const char* name;
  std::vector<SeriesFile> files;
  int channel, position;
  std::vector<int> pages;
  // What the movie says it waits for once a file is written to its end and the next one is
  // there but empty (for the last file: nothing).
  const char* waitsFor;
};

std::vector<SeriesCase> SeriesCases() {
  TiffPagesLayout first, rest;
  first.pages = 4, rest.pages = 4, rest.firstPage = 4;
  for (int p = 0; p < 8; ++p) (p < 4 ? first : rest).cameraJson.push_back(MicroManagerJson(p % 2, 0));
  TiffPagesLayout head, tail;
  head.pages = 2, head.description = OmeSeriesXml();
  tail.pages = 3, tail.firstPage = 2;
  TiffPagesLayout ij;
  ij.pages = 6, ij.description = "ImageJ=1.54f\nimages=6\nchannels=2\nframes=3\nhyperstack=true\n";
  return {
      {"a Micro-Manager series into its continuation file",
       {{"m_MMStack_Pos0.ome.tif", first}, {"m_MMStack_Pos0_1.ome.tif", rest}}, 1, 0, {1, 3, 5, 7},
       "the series goes on in"},
      {"an OME-XML series into the file its TiffData names", {{"o.ome.tif", head}, {"o_b.ome.tif", tail}}, 0, 0,
       {0, 1, 2, 3, 4}, "o_b.ome.tif"},
      {"an ImageJ hyperstack's second channel", {{"ij.tif", ij}}, 1, 0, {1, 3, 5}, ""},
  };
}

TEST(FollowedSeries, EachLookTakesTheNewPagesOfTheFileBeingWritten) {
  for (const SeriesCase& c : SeriesCases()) {
    SCOPED_TRACE(c.name);
    TempDir finished, live;
    for (const SeriesFile& f : c.files) WriteMetadataTiff(finished / f.name, f.layout);
    MovieOptions options;
    options.channel = c.channel, options.position = c.position;
    options.followSeconds = 1;  // files named by the metadata may not be there yet
    const std::string path = live / c.files[0].name;
    std::unique_ptr<MovieReader> movie;
    int written = 0;  // pages of the series written so far
    std::vector<std::unique_ptr<Replay>> writers;
    for (size_t k = 0; k < c.files.size(); ++k) {
      writers.push_back(std::make_unique<Replay>(finished / c.files[k].name, live / c.files[k].name));
      Replay& writer = *writers.back();
      if (movie) {  // the next file started but nothing in it yet: the frames before stay
        EXPECT_EQ(movie->Grow(), Growth::Same);
        EXPECT_NE(movie->Info().truncation.find(c.waitsFor), std::string::npos) << movie->Info().truncation;
      }
      for (int p = 1; p <= writer.Pages(); ++p) {
        writer.To(p);
        ++written;
        const int expected = int(std::count_if(c.pages.begin(), c.pages.end(), [&](int g) { return g < written; }));
        if (!movie) {
          if (expected == 0) continue;
          movie = OpenTiffMovie(path, options);
        } else {
          EXPECT_EQ(movie->Grow(), expected > movie->Info().frames ? Growth::More : Growth::Same) << "page " << written;
        }
        ASSERT_EQ(movie->Info().frames, expected) << "page " << written;
        if (p < writer.Pages()) EXPECT_EQ(movie->GrowingFile(), live / c.files[k].name);
      }
      writer.Close();
    }
    EXPECT_EQ(movie->Grow(), Growth::Same);
    EXPECT_EQ(movie->Info().truncation, "");
    EXPECT_EQ(FramePages(*movie), c.pages);
    // The decoding runs' handles reach the files the series gained.
    const size_t frameBytes = movie->Info().FrameBytes();
    std::vector<uint16_t> all(c.pages.size() * frameBytes / 2);
    movie->ReadFrames(0, int(c.pages.size()), all.data());
    for (size_t f = 0; f < c.pages.size(); ++f)
      EXPECT_EQ(all[f * frameBytes / 2], testing::PagePixel(c.pages[f], 0, 0)) << "frame " << f;
  }
}

// A Micro-Manager file cut off inside a page when the series goes on in its next file: the frames
// before the cut stay and the cut is said; the next file is not taken past it.
TEST(FollowedSeries, AContinuationAfterACutFileIsNotTaken) {
  TempDir finished, live;
  WriteMicroManagerSeries(finished, "c_MMStack", 3, 2);
  Replay writer(finished / "c_MMStack.ome.tif", live / "c_MMStack.ome.tif");
  writer.To(2, 20);  // two pages, then 20 bytes of the third's pixels
  auto movie = OpenTiffMovie(live / "c_MMStack.ome.tif");
  Replay next(finished / "c_MMStack_1.ome.tif", live / "c_MMStack_1.ome.tif");
  next.To(2);
  EXPECT_EQ(movie->Grow(), Growth::Same);
  EXPECT_EQ(movie->Info().frames, 2);
  EXPECT_NE(movie->Info().truncation.find("is cut off"), std::string::npos) << movie->Info().truncation;
  EXPECT_NE(movie->Info().truncation.find("but the series goes on in " + live / "c_MMStack_1.ome.tif"), std::string::npos)
      << movie->Info().truncation;
}

// Followed through OpenMovie (the tool's --follow) while another thread writes the file page by
// page, 60 ms apart: how the writer leaves it, and when and how the movie ends.
struct EndCase {
  const char* name;
  int pages;             // written whole
  size_t cutBytes;       // then this many bytes of the next page
  bool closes;           // the writer closes the file after its pages (else keeps it open)
  double quietSeconds;
  int frames;
  const char* truncation;  // part of what the movie says is cut ("" : nothing)
};

TEST(FollowedSeries, AFollowedMovieEndsWhenItsWriterClosesIt) {
  const EndCase cases[] = {
      {"closed after its pages", 6, 0, true, 60, 6, ""},
      {"kept open after its pages", 6, 0, false, 1.5, 6, ""},
      {"closed inside its seventh page", 6, 30, true, 60, 6, "the file ends after page 6"},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir finished, live;
    TiffPagesLayout layout;
    layout.pages = c.pages + (c.cutBytes ? 1 : 0);
    WriteMetadataTiff(finished / "m.tif", layout);
    const std::string path = live / "m.tif";
    Replay writer(finished / "m.tif", path);
    writer.To(1);
    MovieOptions follow;
    follow.followSeconds = c.quietSeconds;
    auto movie = OpenMovie(path, follow);
    Clock::time_point lastWrite;
    std::thread camera([&] {
      for (int p = 2; p <= c.pages; ++p) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        writer.To(p);
      }
      if (c.cutBytes) writer.To(c.pages, c.cutBytes);
      lastWrite = Clock::now();
      if (c.closes) writer.Close();
    });
    int frames = 0;
    while (movie->WaitForFrames(frames + 1)) ++frames;
    const Clock::time_point ended = Clock::now();
    camera.join();
    writer.Close();
    const double after = std::chrono::duration<double>(ended - lastWrite).count();
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(FramePages(*movie), std::vector<int>({0, 1, 2, 3, 4, 5}));
    if (*c.truncation) EXPECT_NE(movie->Info().truncation.find(c.truncation), std::string::npos) << movie->Info().truncation;
    else EXPECT_EQ(movie->Info().truncation, "");
    if (c.closes) EXPECT_LT(after, c.quietSeconds / 6) << "the close was not taken as the end";
    else EXPECT_GE(after, c.quietSeconds) << "ended before the quiet time";
  }
}

// A Micro-Manager file closed when the series goes on in its next file: following goes on into
// that file, and ends at its close.
TEST(FollowedSeries, AClosedFileOfASeriesLeadsOnToTheNext) {
  TempDir finished, live;
  WriteMicroManagerSeries(finished, "s_MMStack", 3, 3);
  Replay writer(finished / "s_MMStack.ome.tif", live / "s_MMStack.ome.tif");
  writer.To(1);
  MovieOptions follow;
  follow.followSeconds = 60;
  auto movie = OpenMovie(live / "s_MMStack.ome.tif", follow);
  Clock::time_point closed;
  std::thread camera([&] {
    for (int p = 2; p <= 3; ++p) std::this_thread::sleep_for(std::chrono::milliseconds(60)), writer.To(p);
    writer.Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the camera software starts the next file
    Replay next(finished / "s_MMStack_1.ome.tif", live / "s_MMStack_1.ome.tif");
    for (int p = 1; p <= 3; ++p) std::this_thread::sleep_for(std::chrono::milliseconds(60)), next.To(p);
    closed = Clock::now();
  });
  int frames = 0;
  while (movie->WaitForFrames(frames + 1)) ++frames;
  const Clock::time_point ended = Clock::now();
  camera.join();
  EXPECT_EQ(frames, 6);
  EXPECT_EQ(FramePages(*movie), std::vector<int>({0, 1, 2, 3, 4, 5}));
  EXPECT_LT(std::chrono::duration<double>(ended - closed).count(), 10);
}

// 24 x 24 uint16 pages with one spot each (so that every frame gives a localization).
void WriteSpotTiff(const std::string& path, int pages) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  std::vector<uint16_t> pixels(24 * 24);
  for (int p = 0; p < pages; ++p) {
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 24; ++x) {
        const double dx = x - 8 - p % 5, dy = y - 11;
        pixels[size_t(y) * 24 + x] = uint16_t(100 + 400 * std::exp(-(dx * dx + dy * dy) / (2 * 1.3 * 1.3)));
      }
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 24u);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 24u);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(16));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_MINISBLACK));
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 24u);
    TIFFWriteEncodedStrip(tif, 0, pixels.data(), tmsize_t(pixels.size() * 2));
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
}

TEST(FollowedSeries, TheToolEndsSoonAfterTheWriterClosesTheMovie) {
  TempDir finished, live;
  WriteSpotTiff(finished / "spots.tif", 6);
  const std::string path = live / "spots.tif";
  Replay writer(finished / "spots.tif", path);
  writer.To(1);
  Clock::time_point closed;
  std::thread camera([&] {
    for (int p = 2; p <= 6; ++p) std::this_thread::sleep_for(std::chrono::milliseconds(150)), writer.To(p);
    closed = Clock::now();
    writer.Close();
  });
  const testing::CommandRun run =
      testing::Pinpoint("localize " + path + " -o " + live / "spots.csv" + " --follow --follow-timeout 60 --sigma 1.3");
  const Clock::time_point ended = Clock::now();
  camera.join();
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("6 frames, 6 localizations"), std::string::npos) << run.output;
  EXPECT_LT(std::chrono::duration<double>(ended - closed).count(), 10) << "the close was not taken as the end";
}

}  // namespace
}  // namespace pinpoint::cli
