// The `pinpoint` program run as a user runs it: exit status, messages, files left behind.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <cmath>
#include <fstream>
#include <random>

#include "CommandRun.h"
#include "DeviceTest.h"
#include "TempDir.h"
#include "io/LocalizationTable.h"
#include "io/MovieReader.h"
#include "io/TiffWriter.h"
#include "io/TruthTable.h"

namespace pinpoint::cli {
namespace {

using testing::CommandRun;
using testing::EvaluationValue;
using testing::ExpectRefused;
using testing::Pinpoint;
using testing::TempDir;

// Runs the simulator twice with one seed, once to TIFF and once to raw, and reads both back
// through OpenMovie. The two checks together tie the file formats to the same pixels.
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
  // An empty truth table would let the loop below pass without checking a single spot, so this has
  // to stop the test first.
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
  // One frame of 40 x 24 = 960 pixels each. ReadFrame fills these buffers again for each f, so
  // they must hold width * height values.
  std::vector<uint16_t> a(40 * 24), b(40 * 24);
  for (int f = 0; f < 7; ++f) {
    movie->ReadFrame(f, a.data());
    raw->ReadFrame(f, b.data());
    ASSERT_EQ(a, b) << "frame " << f;
  }
}

// ExpectRefused counts the files in the folder before the first command and after each one. The
// two broken inputs therefore have to be written before the call, so that they belong to the
// starting count.
TEST(PinpointCommand, BadInputGivesOneMessageStatusTwoAndNoFiles) {
  TempDir dir;
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before a command opens it.
  std::ofstream(dir / "bad.tif") << "not a tiff";
  std::ofstream(dir / "bad.yaml") << "x: {sigma0: 1.3}\n";
  // Each entry pairs the arguments with a part of the expected message. Some entries also fix
  // which check comes first: rendering bad.tif to x.jpg must complain about the image name,
  // although bad.tif is refused as a table as well.
  ExpectRefused(dir, {
      {"", "A subcommand is required"},
      {"frobnicate", "unknown command 'frobnicate' (simulate, simulate-beads, calibrate, localize, evaluate, render, drift, link, filter, precision, resolution)"},
      {"simulate -o " + dir / "m.tif", "--truth is required"},
      {"simulate -o " + dir / "m.tif --truth " + dir / "t.csv --frames 0", "--frames"},
      {"simulate -o " + dir / "m.tif --truth " + dir / "t.csv --photons -5", "--photons"},
      {"simulate -o " + dir / "m.tif --truth " + dir / "t.csv --calibration " + dir / "bad.yaml",
       "x.gamma is missing"},
      {"simulate -o " + dir / "no/such/dir/m.tif --truth " + dir / "t.csv", "no/such/dir/m.tif"},
      {"render " + dir / "bad.tif -o " + dir / "x.png", "unknown table extension"},
      {"render " + dir / "missing.csv -o " + dir / "x.png", "missing.csv"},
      {"render " + dir / "bad.tif -o " + dir / "x.jpg", "x.jpg: the image must be .png or .tif"},
      {"evaluate " + dir / "bad.tif " + dir / "bad.tif", "bad.tif"},
  });
}

// A raw movie (no device needed to write it) of one bright spot on a flat background.
void WriteSpotMovie(const std::string& path, int width, int height, int frames) {
  // One frame is computed in row order and written again for each time point, so the spot stays at
  // the same place throughout the movie.
  std::vector<uint16_t> frame(size_t(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // The centre lies at (width / 2 + 0.3, height / 2 - 0.2), with integer division. A 32 x 32
      // frame puts it at (16.3, 15.8), and the caller checks x against that 16.3.
      const double dx = x - width / 2 - 0.3, dy = y - height / 2 + 0.2;
      // Values stay between 10 and 410, so the cast to uint16 drops the fraction but cannot wrap.
      // At pixel (16, 16) of a 32 x 32 frame the exponential is about 0.962, which gives 394.9 and
      // is stored as 394.
      frame[size_t(y) * width + x] = uint16_t(10 + 400 * std::exp(-(dx * dx + dy * dy) / (2 * 1.3 * 1.3)));
    }
  // The file is bare 16-bit samples without a header, so a reader has to be told the frame size.
  // The test below does so with --width and --height.
  std::ofstream raw(path, std::ios::binary);
  for (int f = 0; f < frames; ++f)
    raw.write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size() * 2));
}

// Without a device (a cuda build on a machine without a GPU) the CPU default localizes, and --cuda
// fails with one message that names it and the default.
TEST(PinpointCommand, WithoutADeviceTheCpuDefaultLocalizesAndCudaFailsClearly) {
  // The condition is the reverse of the other tests' device check: this one runs only where no
  // device is found.
  if (::pinpoint::device::DeviceAvailable()) GTEST_SKIP() << "a device is present";
  TempDir dir;
  WriteSpotMovie(dir / "spot.raw", 32, 32, 4);
  // The output option is left out here because both runs below share this text and add their own
  // table name.
  const std::string movie = "localize " + dir / "spot.raw" + " --width 32 --height 32 --sigma 1.3 -q";
  ExpectRefused(dir, {{movie + " -o " + dir / "queue.csv --cuda", "leave out --cuda: the CPU path is the default"}});
  CommandRun run = Pinpoint(movie + " -o " + dir / "cpu.csv");
  ASSERT_EQ(run.status, 0) << run.output;
  LocalizationTable table = LoadTable(dir / "cpu.csv", 100);
  // One spot in each of the 4 frames makes 4 rows. A spurious or missed detection changes the
  // count and ends the test before the positions are compared.
  ASSERT_EQ(table.locs.size(), 4u);
  for (const Localization& l : table.locs) EXPECT_NEAR(l.x, 16.3, 0.1) << l.frame;
}

// The table is built in memory, so the test depends on neither the simulator nor the fit.
TEST(PinpointCommand, RenderDrawsATableAsPngAndTiff) {
  TempDir dir;
  LocalizationTable table;
  for (int i = 0; i < 20; ++i) {
    Localization l{};
    // The 20 points run from x = 5 to 6.9 at y = 6, well inside the 16 x 16 field, so all of them
    // can be counted in the rendered image.
    l.x = 5 + 0.1f * i, l.y = 6, l.crlbX = l.crlbY = 0.05f;
    table.locs.push_back(l);
  }
  SaveTable(table, dir / "locs.csv", TableFormat::Csv, 100);
  // The options after img.png sit in the same literal as the file name; the joined text is split
  // into arguments only when the command runs. A zoom of 4 on 16 x 16 pixels gives the 64x64
  // expected below.
  CommandRun png = Pinpoint("render " + dir / "locs.csv" + " -o " + dir / "img.png --zoom 4 --width 16 --height 16");
  ASSERT_EQ(png.status, 0) << png.output;
  EXPECT_NE(png.output.find("64x64, 20 localizations"), std::string::npos) << png.output;
  CommandRun tif = Pinpoint("render " + dir / "locs.csv" + " -o " + dir / "img.tif --zoom 4 --width 16 --height 16 --histogram");
  ASSERT_EQ(tif.status, 0) << tif.output;
  // The rendered TIFF is opened with the movie reader, which reports both its size and its pixel
  // type.
  auto image = OpenMovie(dir / "img.tif");
  EXPECT_EQ(image->Info().width, 64);
  EXPECT_EQ(image->Info().type, PixelType::UInt16);
}

}  // namespace
}  // namespace pinpoint::cli

namespace pinpoint::cli {
namespace {

// Passing the class itself as the template argument gives this suite its own folder, which its
// tests share. A file name used by two tests would be overwritten, so new outputs need names of
// their own.
class LocalizeCommand : public testing::SimulatedMovieSuite<LocalizeCommand> {
 protected:
  // Low density (0.1 active emitters per square micrometre at 100 nm pixels, none closer than
  // 8 pixels, so no ROI holds two), a camera with offset, gain and read noise.
  static void SetUpTestSuite() {
    // Offset, gain and read noise must agree with kCamera, which the tests pass to localize. The
    // result is not needed here: without a device nothing is simulated, and SetUp skips each test.
    Simulate("-o " + Path("m.tif") + " --truth " + Path("t.csv") +
             " --frames 60 --width 96 --height 80 --density 0.1 --photons 3000"
             " --background 8 --offset 100 --gain 2 --readnoise 1.5 --min-separation 8 --seed 11");
  }
};

// Compares the error measured against the truth with the bound the fit itself reports, so both a
// poor fit and a bound that is too small raise the ratio above 1.3.
TEST_F(LocalizeCommand, SimulatedMovieLocalizesAtThePrecisionItReports) {
  CommandRun run = Pinpoint("localize " + Path("m.tif") + " -o " + Path("l.csv") + kCamera);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("60 frames"), std::string::npos) << run.output;
  CommandRun eval = Pinpoint("evaluate " + Path("l.csv") + " " + Path("t.csv") + " --radius 1");
  ASSERT_EQ(eval.status, 0) << eval.output;
  // EvaluationValue returns NaN when the row is missing, and a comparison with NaN is false, so a
  // changed report format fails here instead of passing unnoticed.
  EXPECT_GE(EvaluationValue(eval.output, "jaccard"), 0.9) << eval.output;
  EXPECT_LE(EvaluationValue(eval.output, "rmse lateral"), 1.3 * EvaluationValue(eval.output, "crlb lateral"))
      << eval.output;
}

TEST_F(LocalizeCommand, WithoutSigmaTheWidthIsMeasuredFromTheMovie) {
  // kCamera cannot be used here because it contains --sigma, so the three camera options are
  // spelled out.
  CommandRun run = Pinpoint("localize " + Path("m.tif") + " -o " + Path("measured.csv") +
                            " --offset 100 --gain 2 --readnoise 1.5 -q");
  ASSERT_EQ(run.status, 0) << run.output;
  const size_t at = run.output.find("sigma ");
  ASSERT_NE(at, std::string::npos) << run.output;
  // The 6 skips the length of "sigma " so that stod starts at the number; it stops by itself at
  // the first character that does not belong to it.
  EXPECT_NEAR(std::stod(run.output.substr(at + 6)), 1.3, 0.05) << run.output;  // simulated at 1.3
  EXPECT_NE(run.output.find("measured: median of"), std::string::npos) << run.output;
}

// The astigmatic model end to end: a calibration file in, z and its bound out, in both tables.
TEST_F(LocalizeCommand, AstigmaticMoviesLocalizeIn3D) {
  // The x and y entries differ only in the sign of gamma. The same file drives the simulation and
  // the fit, so model error plays no part in the result.
  std::ofstream(Path("calib.yaml")) << "x: {sigma0: 1.3, gamma: -0.2, d: 0.5, A: 0}\n"
                                       "y: {sigma0: 1.3, gamma: 0.2, d: 0.5, A: 0}\n";
  // No camera options are given here or to localize below, so both sides run on the program's own
  // camera defaults. Changing one side alone would break the comparison.
  CommandRun sim = Pinpoint("simulate -o " + Path("m3.tif") + " --truth " + Path("t3.csv") +
                            " --frames 60 --width 96 --height 80 --density 0.05 --photons 3000"
                            " --background 8 --min-separation 10 --seed 12 --calibration " +
                            Path("calib.yaml") + " --z-range -0.25 0.25");
  ASSERT_EQ(sim.status, 0) << sim.output;
  CommandRun run = Pinpoint("localize " + Path("m3.tif") + " -o " + Path("l3.hdf5") + " -q --calibration " +
                            Path("calib.yaml"));
  ASSERT_EQ(run.status, 0) << run.output;
  LocalizationTable table = LoadTable(Path("l3.hdf5"), 100);
  ASSERT_TRUE(table.is3D);
  // Guards the ratios below against resting on a handful of localizations.
  ASSERT_GT(table.locs.size(), 100u);
  CommandRun eval = Pinpoint("evaluate " + Path("l3.hdf5") + " " + Path("t3.csv") + " --radius 1");
  ASSERT_EQ(eval.status, 0) << eval.output;
  EXPECT_GE(EvaluationValue(eval.output, "jaccard"), 0.9) << eval.output;
  EXPECT_LE(EvaluationValue(eval.output, "rmse lateral"), 1.3 * EvaluationValue(eval.output, "crlb lateral"))
      << eval.output;
  EXPECT_LE(EvaluationValue(eval.output, "rmse axial"), 1.3 * EvaluationValue(eval.output, "crlb axial"))
      << eval.output;
  // Localizes the same movie again as CSV, because the column names are checked in the text of the
  // header line.
  ASSERT_EQ(Pinpoint("localize " + Path("m3.tif") + " -o " + Path("l3.csv") + " -q --calibration " +
                     Path("calib.yaml")).status, 0);
  std::ifstream csv(Path("l3.csv"));
  std::string header;
  std::getline(csv, header);
  EXPECT_NE(header.find("\"z [nm]\""), std::string::npos) << header;
  EXPECT_NE(header.find("\"crlb_z [nm]\""), std::string::npos) << header;
}

TEST_F(LocalizeCommand, CsvAndHdf5HoldTheSameLocalizations) {
  ASSERT_EQ(Pinpoint("localize " + Path("m.tif") + " -o " + Path("a.csv") + kCamera).status, 0);
  ASSERT_EQ(Pinpoint("localize " + Path("m.tif") + " -o " + Path("a.hdf5") + kCamera).status, 0);
  // Rows are compared by index, so the sizes must match before the loop, and both formats must
  // also keep the same row order. The tolerances leave room for numbers written as text.
  LocalizationTable csv = LoadTable(Path("a.csv"), 100), h5 = LoadTable(Path("a.hdf5"), 100);
  ASSERT_EQ(csv.locs.size(), h5.locs.size());
  ASSERT_GT(csv.locs.size(), 100u);
  for (size_t i = 0; i < csv.locs.size(); ++i) {
    EXPECT_EQ(csv.locs[i].frame, h5.locs[i].frame);
    EXPECT_NEAR(csv.locs[i].x, h5.locs[i].x, 1e-4);
    EXPECT_NEAR(csv.locs[i].photons, h5.locs[i].photons, 1e-3 * h5.locs[i].photons);
  }
  // The sidecar carries the stem of the table. No --roisize was given, so the box size of 7 is the
  // program's own choice for sigma 1.3.
  std::ifstream sidecar(Path("a.yaml"));
  std::string text((std::istreambuf_iterator<char>(sidecar)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Frames: 60"), std::string::npos) << text;
  EXPECT_NE(text.find("Box Size: 7"), std::string::npos) << text;
}

// Copies the TIFF's frames into a raw file and localizes both. The tables are compared as text, so
// a difference in a single printed digit fails.
TEST_F(LocalizeCommand, RawWithSidecarAndTiffGiveIdenticalTables) {
  auto movie = OpenMovie(Path("m.tif"));
  {
    // The enclosing block closes this stream before localize opens the file; otherwise the last
    // buffered frames might not be on disk yet.
    std::ofstream raw(Path("m.raw"), std::ios::binary);
    std::vector<uint16_t> frame(96 * 80);
    for (int f = 0; f < movie->Info().frames; ++f) {
      movie->ReadFrame(f, frame.data());
      raw.write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size() * 2));
    }
  }
  // Supplies the type and size that the raw file lacks, in place of --width and --height on the
  // command line.
  std::ofstream(Path("m.yaml")) << "Byte Order: <\nData Type: uint16\nFrames: 60\nHeight: 80\nWidth: 96\n";
  ASSERT_EQ(Pinpoint("localize " + Path("m.tif") + " -o " + Path("tif.csv") + kCamera).status, 0);
  ASSERT_EQ(Pinpoint("localize " + Path("m.raw") + " -o " + Path("raw.csv") + kCamera).status, 0);
  std::ifstream a(Path("tif.csv")), b(Path("raw.csv"));
  std::string ta((std::istreambuf_iterator<char>(a)), {}), tb((std::istreambuf_iterator<char>(b)), {});
  EXPECT_EQ(ta, tb);
}

// The CPU default and the queue (--cuda) make the same records, so the same table byte for byte
// and the same count of dropped fits: 2D through the camera stage, a low threshold whose noise
// detections fail their fits (dropped, or kept with --keep-all), and the 3D model.
TEST_F(LocalizeCommand, CpuDefaultAndCudaQueueWriteIdenticalTables) {
  std::ofstream(Path("cpu_calib.yaml")) << "x: {sigma0: 1.3, gamma: -0.2, d: 0.5, A: 0}\n"
                                           "y: {sigma0: 1.3, gamma: 0.2, d: 0.5, A: 0}\n";
  // The two noise cases differ only in --keep-all. The first must report dropped fits and the
  // second must not, which shows that the option and not the threshold decides it.
  const struct {
    std::string name, options;
    bool drops;  // some fits fail and are dropped
  } cases[] = {
      {"2d", kCamera, false},
      {"2d_noise", kCamera + " --threshold 2", true},
      {"2d_noise_keep_all", kCamera + " --threshold 2 --keep-all", false},
      {"3d", " --offset 100 --gain 2 --readnoise 1.5 -q --calibration " + Path("cpu_calib.yaml"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cpu = Path("cpu_" + c.name + ".csv"), queue = Path("queue_" + c.name + ".csv");
    CommandRun a = Pinpoint("localize " + Path("m.tif") + " -o " + cpu + c.options);
    ASSERT_EQ(a.status, 0) << a.output;
    CommandRun b = Pinpoint("localize " + Path("m.tif") + " -o " + queue + c.options + " --cuda");
    ASSERT_EQ(b.status, 0) << b.output;
    std::ifstream fa(cpu), fb(queue);
    const std::string ta((std::istreambuf_iterator<char>(fa)), {}), tb((std::istreambuf_iterator<char>(fb)), {});
    // Two empty tables would also be equal, so the comparison counts only once the CPU table holds
    // enough rows.
    EXPECT_GT(LoadTable(cpu, 100).locs.size(), 100u);
    EXPECT_EQ(ta, tb);
    auto dropped = [](const std::string& output) {  // "  N fits dropped", or empty
      const size_t at = output.find(" fits dropped");
      if (at == std::string::npos) return std::string();
      // Finds the start of the line holding the match. From "\n  12 fits dropped" the lambda
      // returns "  12". On the first line rfind gives npos, and adding 1 wraps to 0, the start of
      // the text.
      const size_t line = output.rfind('\n', at) + 1;
      return output.substr(line, at - line);
    };
    EXPECT_EQ(dropped(a.output).empty(), !c.drops) << a.output;
    // The counts are compared as text, and two empty strings agree when neither run dropped a fit.
    EXPECT_EQ(dropped(a.output), dropped(b.output)) << a.output << b.output;
  }
}

TEST_F(LocalizeCommand, ATruncatedMovieLocalizesItsCompleteFramesAndSaysSo) {
  std::ifstream in(Path("m.tif"), std::ios::binary);
  // The cut is made on a copy in memory and saved under another name, since the other tests of the
  // suite still need m.tif whole.
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  // 96 * 80 = 7680 bytes is half of one 16-bit frame of 15360 bytes. Only the last of the 60
  // frames is damaged, which leaves 59 with indices 0 to 58.
  bytes.resize(bytes.size() - 96 * 80);  // into the last frame's pixels and past its directory
  std::ofstream(Path("cut.tif"), std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  CommandRun run = Pinpoint("localize " + Path("cut.tif") + " -o " + Path("cut.csv") + kCamera);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("localized the 59 complete frames"), std::string::npos) << run.output;
  LocalizationTable table = LoadTable(Path("cut.csv"), 100);
  // Calling back() on an empty vector is undefined, so this check must come first.
  ASSERT_FALSE(table.locs.empty());
  EXPECT_LE(table.locs.back().frame, 58);
}

TEST_F(LocalizeCommand, BadOptionsAndFilesFailCleanly) {
  std::ofstream(Path("garbage.tif")) << "garbage";
  // The shared folder already holds files of the suite. That does no harm, because ExpectRefused
  // looks for a change in the count and not for an empty folder.
  ExpectRefused(Folder(), {
      {"localize " + Path("m.tif") + " -o " + Path("x.csv") + " --sigma -1 -q", "--sigma"},
      {"localize " + Path("m.tif") + " -o " + Path("x.txt") + kCamera, "unknown table extension"},
      {"localize " + Path("m.tif") + " -o " + Path("x.csv") + kCamera + " --roisize 2", "roisize 2 is too small: a spot centred in its ROI sits on the fit's position limit; the smallest that works is 6"},
      {"localize " + Path("m.tif") + " -o " + Path("x.csv") + kCamera + " --gain 0", "--gain"},
      {"localize " + Path("garbage.tif") + " -o " + Path("x.csv") + kCamera, "garbage.tif"},
      {"localize " + Path("m.tif") + " -o " + Path("x.csv") + kCamera + " --camera-maps " +
           Path("m.tif") + " " + Path("m.tif") + " " + Path("missing.tif"), "missing.tif"},
  });
}

// Writes one single-channel float image. The pixels are in row order and must number width *
// height. The tags come before the first scanline because libtiff needs them to lay out the file.
void WriteFloatImage(const std::string& path, int width, int height, const std::vector<float>& pixels) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(32));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, uint16_t(SAMPLEFORMAT_IEEEFP));
  // TIFFWriteScanline takes a non-const pointer, hence the cast.
  for (int y = 0; y < height; ++y) TIFFWriteScanline(tif, const_cast<float*>(&pixels[size_t(y) * width]), uint32_t(y));
  TIFFClose(tif);
}

// A movie recorded with an sCMOS camera (every pixel its own offset, gain and read noise) localizes
// as well as a uniform camera's once the maps are given, and clearly worse without them.
TEST(PinpointCommandScmos, CameraMapsAreApplied) {
  PINPOINT_REQUIRE_DEVICE();
  TempDir dir;
  const int w = 64, h = 64;
  // The fixed seed gives the same camera maps on every run, so the thresholds below are judged on
  // the same data.
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> offset(90, 130), gain(1.5f, 3.0f), variance(1, 10);
  std::vector<float> o(w * h), g(w * h), v(w * h);
  for (int i = 0; i < w * h; ++i) o[i] = offset(rng), g[i] = gain(rng), v[i] = variance(rng);
  WriteFloatImage(dir / "offset.tif", w, h, o);
  WriteFloatImage(dir / "gain.tif", w, h, g);
  WriteFloatImage(dir / "variance.tif", w, h, v);
  // The order is offset, gain, variance. The same text goes to simulate and localize, so the fit
  // is given exactly the camera that made the movie.
  const std::string maps = " --camera-maps " + dir / "offset.tif" + " " + dir / "gain.tif" + " " + dir / "variance.tif";
  CommandRun sim = Pinpoint("simulate -o " + dir / "m.tif" + " --truth " + dir / "t.csv" +
                            " --frames 80 --width 64 --height 64 --density 0.15 --duty-cycle 0.3 --photons 3000 --background 8"
                            " --min-separation 8 --seed 4" + maps);
  ASSERT_EQ(sim.status, 0) << sim.output;
  // Returns the Jaccard index and the ratio of lateral error to its bound. Each call overwrites
  // l.csv and is scored against the same truth. The status is checked with EXPECT because ASSERT
  // cannot return from a lambda that yields a value.
  auto evaluate = [&](const std::string& camera) {
    CommandRun run = Pinpoint("localize " + dir / "m.tif" + " -o " + dir / "l.csv --sigma 1.3 -q" + camera);
    EXPECT_EQ(run.status, 0) << run.output;
    CommandRun eval = Pinpoint("evaluate " + dir / "l.csv " + dir / "t.csv --radius 1");
    return std::make_pair(EvaluationValue(eval.output, "jaccard"),
                          EvaluationValue(eval.output, "rmse lateral") / EvaluationValue(eval.output, "crlb lateral"));
  };
  auto [jaccardMaps, ratioMaps] = evaluate(maps);
  EXPECT_GE(jaccardMaps, 0.9);
  EXPECT_LE(ratioMaps, 1.3);
  // The mean camera instead of the maps: the offsets alone (90-130 counts) swamp an 8-photon
  // background, so the photon statistics and the detection are wrong.
  auto [jaccardMean, ratioMean] = evaluate(" --offset 110 --gain 2.5 --readnoise 4");
  std::printf("maps: jaccard %.3f rmse/crlb %.3f; mean camera: jaccard %.3f rmse/crlb %.3f\n", jaccardMaps,
              ratioMaps, jaccardMean, ratioMean);
  // Either sign of damage is enough, since a wrong camera may lose spots or only shift them. With
  // 0.95 and 1.1 for the maps, the mean camera must fall below 0.90 or exceed 1.32.
  EXPECT_TRUE(jaccardMean < jaccardMaps - 0.05 || ratioMean > ratioMaps * 1.2)
      << "maps: " << jaccardMaps << " / " << ratioMaps << ", mean camera: " << jaccardMean << " / " << ratioMean;
}

// A flat movie (a closed shutter) without --sigma: an empty table, exit 0, and a summary that says
// no spots were found and that the width is a guess, not a given or measured one.
TEST(PinpointCommand, AFlatMovieSaysNoSpotsWereFoundAndTheWidthIsAGuess) {
  TempDir dir;
  const int width = 32, height = 32, frames = 25;
  // Every pixel equals the --offset 100 given below, so nothing is left after the offset is
  // subtracted.
  const std::vector<uint16_t> page(size_t(width) * height, 100);
  TiffWriter writer(dir / "flat.tif", width, height, frames);
  for (int f = 0; f < frames; ++f) writer.WritePage(page.data());
  // The movie has to be closed before the program, a separate process, reads it.
  writer.Close();
  CommandRun run = Pinpoint("localize " + dir / "flat.tif -o " + dir / "locs.csv --offset 100 -q");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("no spots were found"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("px (a guess: the width could not be measured)"), std::string::npos) << run.output;
  // The table must exist and load even with no rows, so a script that reads it afterwards needs no
  // special case.
  EXPECT_EQ(LoadTable(dir / "locs.csv", 100).locs.size(), 0u);
}

}  // namespace
}  // namespace pinpoint::cli
