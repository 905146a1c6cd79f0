// `pinpoint localize --psf`: a sparse 3D movie of the pupil-function PSF (never the spline model
// itself) localized with the spline of a pupil bead stack, written to the spline PSF file: every
// emitter found (Jaccard >= 0.95) at the precision of its bounds in x, y and z (RMSE <= 1.2 x
// CRLB); the table's sidecar names the model, the file and the spline's pixel size; bad spline files and contradicting
// options refused with one message, exit status 2 and nothing written.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "CommandRun.h"
#include "TempDir.h"
#include "io/SplineFile.h"
#include "io/TiffWriter.h"
#include "localization/PupilMovie.h"
#include "psf/SplineTestSupport.h"

namespace pinpoint::cli {
namespace {

using testing::CommandRun;
using testing::EvaluationValue;
using testing::ExpectRefused;
using testing::Pinpoint;
using testing::TempDir;

class SplineCommand : public ::testing::Test {
 protected:
  // The spline of the movie's PSF (16 x 16 pixels, 4 samples per pixel, +-600 nm in 50 nm planes)
  // in the spline file, the movie as a TIFF stack and its truth, once for the suite.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const pinpoint::testing::TestSpline spline = pinpoint::testing::AstigmaticPupilSpline(16, 4, 600);
    SaveSplineFile(Path("psf.hdf5"), spline.calibration, 108.0);  // the movie records none
    pinpoint::testing::PupilMovieConfig config;
    config.width = 80, config.height = 80, config.frames = 20, config.spacing = 16;
    const pinpoint::testing::PupilMovie movie = pinpoint::testing::RenderPupilMovie(config);
    TiffWriter writer(Path("movie.tif"), movie.width, movie.height, uint64_t(movie.frames));
    for (int f = 0; f < movie.frames; ++f) writer.WritePage(movie.counts.data() + size_t(f) * movie.width * movie.height);
    writer.Close();
    std::FILE* truth = std::fopen(Path("truth.csv").c_str(), "w");
    std::fprintf(truth, "frame,x,y,z,photons\n");
    for (const auto& e : movie.truth) std::fprintf(truth, "%d,%.6f,%.6f,%.6f,2000\n", e.frame, e.x, e.y, e.zNm / 1000);
    std::fclose(truth);
    emitters_ = movie.truth.size();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Path(const std::string& name) { return *dir_ / name; }

  static TempDir* dir_;
  static size_t emitters_;
};

TempDir* SplineCommand::dir_ = nullptr;
size_t SplineCommand::emitters_ = 0;

TEST_F(SplineCommand, FindsEveryEmitterAtItsBoundsInXYAndZ) {
  const CommandRun run = Pinpoint("localize " + Path("movie.tif") + " -o " + Path("locs.hdf5") + " --psf " +
                                  Path("psf.hdf5") + " --offset 100 --gain 2 -q");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("spline's sharpest plane"), std::string::npos) << run.output;
  const CommandRun evaluation = Pinpoint("evaluate " + Path("locs.hdf5") + " " + Path("truth.csv"));
  ASSERT_EQ(evaluation.status, 0) << evaluation.output;
  EXPECT_EQ(EvaluationValue(evaluation.output, "truth"), double(emitters_));
  EXPECT_GE(EvaluationValue(evaluation.output, "jaccard"), 0.95) << evaluation.output;
  // N = 500 pairs: an efficient fit's RMSE / CRLB is 1 within about 1 / sqrt(2 N) = 0.03.
  EXPECT_LE(EvaluationValue(evaluation.output, "rmse lateral"), 1.2 * EvaluationValue(evaluation.output, "crlb lateral"))
      << evaluation.output;
  EXPECT_LE(EvaluationValue(evaluation.output, "rmse axial"), 1.2 * EvaluationValue(evaluation.output, "crlb axial"))
      << evaluation.output;
  // The sidecar names the model and its file.
  std::ifstream sidecar(Path("locs.yaml"));
  const std::string yaml((std::istreambuf_iterator<char>(sidecar)), std::istreambuf_iterator<char>());
  EXPECT_NE(yaml.find("Model: cubic-spline PSF"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("Spline PSF: " + Path("psf.hdf5")), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("Spline ROI: 16"), std::string::npos) << yaml;
  // The movie records no pixel size: the spline's is the table's.
  EXPECT_NE(yaml.find("Pixelsize: 108"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("Pixelsize Source: \"" + Path("psf.hdf5") + ": metadata pixel_size\""), std::string::npos) << yaml;
  // Given another pixel size, the run says the spline was calibrated at its own.
  const CommandRun other = Pinpoint("localize " + Path("movie.tif") + " -o " + Path("other.hdf5") + " --psf " +
                                    Path("psf.hdf5") + " --offset 100 --gain 2 -q --pixelsize 65");
  ASSERT_EQ(other.status, 0) << other.output;
  EXPECT_NE(other.output.find("the spline PSF was calibrated at 108.0 nm pixels, the movie's are 65.0 nm (--pixelsize)"),
            std::string::npos)
      << other.output;
}

TEST_F(SplineCommand, QueueGivesTheSameTable) {
  const std::string common = "localize " + Path("movie.tif") + " --psf " + Path("psf.hdf5") + " --offset 100 --gain 2 -q";
  ASSERT_EQ(Pinpoint(common + " -o " + Path("cpu.csv")).status, 0);
  const CommandRun queue = Pinpoint(common + " --cuda -o " + Path("queue.csv"));
  if (!pinpoint::device::DeviceAvailable()) GTEST_SKIP() << "no device";
  ASSERT_EQ(queue.status, 0) << queue.output;
  std::ifstream a(Path("cpu.csv")), b(Path("queue.csv"));
  const std::string cpu((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
  const std::string device((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
  EXPECT_GT(cpu.size(), 1000u);
  EXPECT_EQ(cpu, device);
}

TEST(SplineCommandErrors, BadSplineFilesAndContradictingOptionsAreRefused) {
  TempDir dir;
  // A small valid spline (ROI 8), one with a non-finite coefficient, a table that is not a spline.
  std::vector<float> coefficients(8 * 8 * 2 * 64, 0.01f);
  const SplineCalibration good{coefficients.data(), 8, 8, 2, -0.05f, 0.05f, 1};
  SaveSplineFile(dir / "psf.hdf5", good, 100);
  SaveSplineFile(dir / "nan.hdf5", good, 100);
  {  // the damage a file can carry: NaN written over one coefficient
    hid_t file = H5Fopen((dir / "nan.hdf5").c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    hid_t dataset = H5Dopen2(file, "coefficients", H5P_DEFAULT);
    coefficients[100] = NAN;
    H5Dwrite(dataset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, coefficients.data());
    H5Dclose(dataset), H5Fclose(file);
  }
  std::ofstream(dir / "calib.yaml") << "x: {sigma0: 1.3, gamma: -0.2, d: 0.5, A: 0}\ny: {sigma0: 1.3, gamma: 0.2, d: 0.5, A: 0}\n";
  std::ofstream(dir / "text.hdf5") << "not a spline\n";
  std::vector<uint16_t> frame(32 * 32, 100);
  {
    TiffWriter writer(dir / "m.tif", 32, 32, 2);
    writer.WritePage(frame.data());
    writer.WritePage(frame.data());
    writer.Close();
  }
  const std::string base = "localize " + dir / "m.tif" + " -o " + dir / "out.hdf5" + " ";
  ExpectRefused(dir, {
                         {base + "--psf " + dir / "psf.hdf5" + " --sigma 1.3", "--psf and --sigma"},
                         {base + "--psf " + dir / "psf.hdf5" + " --calibration " + dir / "calib.yaml",
                          "--psf and --calibration"},
                         {base + "--psf " + dir / "nan.hdf5", dir / "nan.hdf5" + ": coefficient"},
                         {base + "--psf " + dir / "text.hdf5", dir / "text.hdf5" + ": not an HDF5 file"},
                         {base + "--psf " + dir / "psf.hdf5" + " --roisize 10",
                          "--roisize 10 is larger than the spline's ROI of 8 pixels"},
                         {base + "--psf " + dir / "m.tif", dir / "m.tif" + ": not an HDF5 file"},
                     });
}

}  // namespace
}  // namespace pinpoint::cli
