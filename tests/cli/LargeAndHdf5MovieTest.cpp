// BigTIFF pages past 4 GiB (in a sparse file: a hole, a few KiB on disk), and HDF5 movies read
// frame by frame: a plain (frames, height, width) dataset and the Imaris layout, with their errors.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "TempDir.h"
#include "io/MovieReader.h"

namespace pinpoint::cli {
namespace {

using testing::TempDir;

// Writes small movies to a temporary directory and reads them back through OpenMovie, with writers
// and checks taking their pixels from this one formula, so a frame read from the wrong place gives
// a wrong number. Within a frame x + y reaches at most 7, well under the step of 100 between
// frames, so the corner pixel alone tells which frame was read. The writers close their file
// before a reader opens it. The last test expects opening to fail and checks the text of the
// error.
uint16_t Value(int frame, int x, int y) { return uint16_t(frame * 100 + x + y); }

// A little-endian BigTIFF of two 4x3 16-bit pages: the first at the start, the second's pixels
// and page directory beyond `farOffset`.
void WriteSparseBigTiff(const std::string& path, uint64_t farOffset) {
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // Writing at an absolute offset lets the second page land far past the end of the file; the gap
  // in between is never written and becomes the hole.
  auto put = [fd](uint64_t at, const void* data, size_t n) { ASSERT_EQ(pwrite(fd, data, n, off_t(at)), ssize_t(n)); };
  // In memory this struct has padding before `count`, while an entry on disk is 20 packed bytes,
  // so the fields are copied one by one below and sizeof(Entry) serves only to count the entries.
  struct Entry {
    uint16_t tag, type;
    uint64_t count, value;
  };
  // `next` is the file offset of the following page's directory; 0 ends the chain.
  auto writePage = [&](uint64_t ifdAt, uint64_t dataAt, uint64_t next, int frame) {
    std::vector<uint16_t> pixels(12);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) pixels[size_t(y * 4 + x)] = Value(frame, x, y);
    put(dataAt, pixels.data(), 24);
    // Tags must stand in ascending order. Type 3 is a 16-bit and type 16 a 64-bit integer; with a
    // count of 1 either fits in the entry's 8-byte value field, so nothing is stored elsewhere.
    // The pixel offset (273) needs type 16 because the second page's offset does not fit in 32
    // bits.
    const Entry entries[] = {{256, 3, 1, 4},  {257, 3, 1, 3}, {258, 3, 1, 16},      {259, 3, 1, 1}, {262, 3, 1, 1},
                             {273, 16, 1, dataAt}, {277, 3, 1, 1}, {278, 3, 1, 3}, {279, 16, 1, 24}};
    // An 8-byte entry count, nine 20-byte entries and the 8-byte link to the next directory: 8 +
    // 180 + 8 = 196 bytes.
    std::vector<uint8_t> ifd(8 + sizeof(entries) / sizeof(Entry) * 20 + 8, 0);
    const uint64_t count = sizeof(entries) / sizeof(Entry);
    std::memcpy(ifd.data(), &count, 8);
    for (size_t i = 0; i < count; ++i) {
      uint8_t* e = ifd.data() + 8 + i * 20;
      // These copies keep the host's byte order, which matches the "II" header only on a
      // little-endian machine. There a 16-bit value held in a uint64_t has its bytes first in the
      // value field, where a reader looks for them.
      std::memcpy(e, &entries[i].tag, 2), std::memcpy(e + 2, &entries[i].type, 2);
      std::memcpy(e + 4, &entries[i].count, 8), std::memcpy(e + 12, &entries[i].value, 8);
    }
    std::memcpy(ifd.data() + 8 + count * 20, &next, 8);
    put(ifdAt, ifd.data(), ifd.size());
  };
  const uint8_t header[16] = {'I', 'I', 43, 0, 8, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0};  // first page at 64
  put(0, header, sizeof header);
  // The first page's 24 pixel bytes fill offsets 16 to 39 and its directory 64 to 259, so the two
  // do not overlap; the second page repeats this spacing from `farOffset`.
  writePage(64, 16, farOffset + 64, 0);
  writePage(farOffset + 64, farOffset, 0, 1);
  close(fd);
}

TEST(LargeMovies, BigTiffPagesBeyondFourGiBAreRead) {
  TempDir dir;
  const std::string path = dir / "big.tif";
  const uint64_t far = (uint64_t(5) << 30) + 12345;  // past 2^32
  WriteSparseBigTiff(path, far);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ASSERT_GT(uint64_t(st.st_size), uint64_t(1) << 32);
  // st_blocks counts 512-byte units actually allocated. More than 64 MiB means the gap was really
  // stored, and the test is skipped rather than failed.
  if (uint64_t(st.st_blocks) * 512 > (uint64_t(64) << 20)) GTEST_SKIP() << "this file system stores no holes";
  auto movie = OpenMovie(path);
  ASSERT_EQ(movie->Info().frames, 2);
  std::vector<uint16_t> pixels(12);
  for (int f = 0; f < 2; ++f) {
    movie->ReadFrame(f, pixels.data());
    // Pixels come row by row, 4 to a row: i = 6 is x = 2, y = 1, so 103 in frame 1.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(pixels[size_t(i)], Value(f, i % 4, i / 4)) << "frame " << f;
  }
}

// A dataset of `frames` (frames, height, width) or, with imaris, one (z=1, padded y, x) block per
// time point and channel, each frame's pixels Value(frame + 10 * channel, x, y).
void WriteHdf5Movie(const std::string& path, bool imaris, int frames, int channels = 1) {
  hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  // Imaris blocks are padded to 8 x 8 around the 5 x 4 image; the padding stays zero, and only the
  // X and Y attributes written further down give the true size.
  const int w = 5, h = 4, padW = imaris ? 8 : w, padH = imaris ? 8 : h;
  auto frame = [&](int f, int c) {
    std::vector<uint16_t> p(size_t(padW) * padH, 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) p[size_t(y * padW + x)] = Value(f + 10 * c, x, y);
    return p;
  };
  auto writeDataset = [&](const std::string& name, int n, int c) {
    const hsize_t dims[3] = {hsize_t(n), hsize_t(padH), hsize_t(padW)};
    hid_t space = H5Screate_simple(3, dims, nullptr);
    hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
    // Creates the parent groups named in the path, here "/movie", which would otherwise have to
    // exist already.
    H5Pset_create_intermediate_group(lcpl, 1);
    hid_t ds = H5Dcreate2(file, name.c_str(), H5T_STD_U16LE, space, lcpl, H5P_DEFAULT, H5P_DEFAULT);
    std::vector<uint16_t> all;
    for (int f = 0; f < n; ++f) {
      auto p = frame(f, c);
      all.insert(all.end(), p.begin(), p.end());
    }
    H5Dwrite(ds, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, all.data());
    H5Dclose(ds), H5Pclose(lcpl), H5Sclose(space);
  };
  if (!imaris) {
    writeDataset("/movie/frames", frames, 0);
  } else {
    for (int t = 0; t < frames; ++t)
      for (int c = 0; c < channels; ++c) {
        // Time point t's block holds frame t of the channel.
        const hsize_t dims[3] = {1, hsize_t(padH), hsize_t(padW)};
        hid_t space = H5Screate_simple(3, dims, nullptr);
        hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
        H5Pset_create_intermediate_group(lcpl, 1);
        const std::string name = "/DataSet/ResolutionLevel 0/TimePoint " + std::to_string(t) + "/Channel " +
                                 std::to_string(c) + "/Data";
        hid_t ds = H5Dcreate2(file, name.c_str(), H5T_STD_U16LE, space, lcpl, H5P_DEFAULT, H5P_DEFAULT);
        auto p = frame(t, c);
        H5Dwrite(ds, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, p.data());
        H5Dclose(ds), H5Pclose(lcpl), H5Sclose(space);
      }
    // The image's size and extent as Imaris writes them: arrays of single characters.
    hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
    H5Pset_create_intermediate_group(lcpl, 1);
    hid_t image = H5Gcreate2(file, "/DataSetInfo/Image", lcpl, H5P_DEFAULT, H5P_DEFAULT);
    // One array element per character, without a terminator: "0.8" becomes three elements. The
    // extent of 0.8 over 5 pixels is 0.16 each, which the test expects back as 160 nm.
    for (const auto& [key, text] : std::vector<std::pair<const char*, std::string>>{
             {"X", "5"}, {"Y", "4"}, {"Z", "1"}, {"ExtMin0", "0"}, {"ExtMax0", "0.8"}}) {
      const hsize_t n = text.size();
      hid_t space = H5Screate_simple(1, &n, nullptr);
      hid_t type = H5Tcopy(H5T_C_S1);
      H5Tset_size(type, 1);
      hid_t attribute = H5Acreate2(image, key, type, space, H5P_DEFAULT, H5P_DEFAULT);
      H5Awrite(attribute, type, text.data());
      H5Aclose(attribute), H5Tclose(type), H5Sclose(space);
    }
    H5Gclose(image), H5Pclose(lcpl);
  }
  // The handles opened above are closed by now; one left open would keep the file open past this
  // call.
  H5Fclose(file);
}

// Returns the top-left pixel of each frame, which is 100 times the frame number, plus 1000 for
// channel 1 of the Imaris file.
std::vector<int> FrameValues(MovieReader& movie) {
  std::vector<int> values;
  std::vector<uint16_t> p(size_t(movie.Info().width) * movie.Info().height);
  for (int f = 0; f < movie.Info().frames; ++f) {
    movie.ReadFrame(f, p.data());
    values.push_back(p[0]);
    // The opposite corner catches rows read with the wrong stride: in an 8-wide block taken as
    // 5-wide, the 20th value would be x = 3, y = 2, giving 5 more than the first instead of 7.
    EXPECT_EQ(p.back(), p[0] + movie.Info().width - 1 + movie.Info().height - 1);
  }
  return values;
}

TEST(Hdf5Movies, PlainDatasetsAndTheImarisLayoutReadFrameByFrame) {
  TempDir dir;
  WriteHdf5Movie(dir / "plain.h5", false, 3);
  MovieOptions plain;
  plain.dataset = "/movie/frames";
  auto movie = OpenMovie(dir / "plain.h5", plain);
  EXPECT_EQ(movie->Info().width, 5);
  EXPECT_EQ(movie->Info().height, 4);
  EXPECT_EQ(FrameValues(*movie), (std::vector<int>{0, 100, 200}));

  WriteHdf5Movie(dir / "cells.ims", true, 3, 2);
  MovieOptions second;
  second.channel = 1;
  auto ims = OpenMovie(dir / "cells.ims", second);
  EXPECT_EQ(ims->Info().width, 5) << "the padding is not part of the frame";
  EXPECT_EQ(ims->Info().channels, 2);
  // Channel 1 is written as frames 10 to 12 of the formula, so reading channel 0 by mistake would
  // give 0, 100, 200.
  EXPECT_EQ(FrameValues(*ims), (std::vector<int>{1000, 1100, 1200}));
  EXPECT_NEAR(ims->Info().pixelSizeNm, 160, 1e-3);
  EXPECT_EQ(ims->Info().pixelSizeSource, dir / "cells.ims" + ": DataSetInfo/Image ExtMin0, ExtMax0 and X");
}

TEST(Hdf5Movies, MissingDatasetsChannelsAndDamagedFilesAreRefused) {
  TempDir dir;
  WriteHdf5Movie(dir / "plain.h5", false, 3);
  WriteHdf5Movie(dir / "cells.ims", true, 2, 2);
  {  // cut short: half of the file
    std::vector<char> bytes(4096);
    FILE* in = fopen((dir / "plain.h5").c_str(), "rb");
    // At most 4096 bytes are read and half of them written, so the copy keeps the start of the
    // file but loses what follows.
    const size_t n = fread(bytes.data(), 1, bytes.size(), in);
    fclose(in);
    FILE* out = fopen((dir / "cut.h5").c_str(), "wb");
    fwrite(bytes.data(), 1, n / 2, out);
    fclose(out);
  }
  MovieOptions missing, group, channel3, noDataset;
  missing.dataset = "/movie/nothing";
  group.dataset = "/movie";
  // Channels count from 0, so a movie of two has only 0 and 1.
  channel3.channel = 3;
  const std::tuple<std::string, MovieOptions, std::string> cases[] = {
      {"plain.h5", missing, "has no dataset '/movie/nothing'"},
      {"plain.h5", group, "'/movie' is not a dataset"},
      {"plain.h5", noDataset, "name the movie's dataset with --dataset"},
      {"cells.ims", channel3, "channel 3 does not exist: the movie has 2 channels"},
      {"cut.h5", missing, "cannot open as HDF5"},
  };
  for (const auto& [name, options, message] : cases) {
    SCOPED_TRACE(name + " " + options.dataset);
    // Stays empty if nothing is thrown, and the search for the message then fails the case.
    std::string error;
    try {
      OpenMovie(dir / name, options);
    } catch (const MovieError& e) {
      error = e.what();
    }
    EXPECT_NE(error.find(message), std::string::npos) << error;
    // Searching backwards from position 0 can match only at the very start, so the message has to
    // begin with the file's path.
    EXPECT_EQ(error.rfind(dir / name + ": ", 0), 0u) << error;
  }
}

}  // namespace
}  // namespace pinpoint::cli
