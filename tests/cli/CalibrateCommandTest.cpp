// `pinpoint simulate-beads`, `pinpoint calibrate` and `pinpoint simulate --psf pupil` end to end:
// a simulated pupil bead stack calibrates (YAML that localize reads, the spline file, the plot),
// a pupil movie localized with the calibration gets z within the Gaussian model's error on a
// pupil PSF, and at its bound through the spline file (localize --psf), and refused stacks write
// nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <vector>

#include "DeviceTest.h"
#include "CommandRun.h"
#include "TempDir.h"
#include "io/CalibrationFile.h"
#include "io/SplineFile.h"

namespace pinpoint::cli {
namespace {

using testing::CommandRun;
using testing::EvaluationValue;
using testing::ExpectRefused;
using testing::Pinpoint;
using testing::RefusedCommand;
using testing::TempDir;

const char* kBeads = " --beads 12 --width 96 --height 96 --z-step 50 --z-range -600 600 --photons 5000 --offset 100";

TEST(CalibrateCommand, CalibratesABeadStackAndLocalizesAPupilMovie) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  TempDir dir;
  // Bright beads (50 000 photons a frame), so the spline's own noise stays below the movie's.
  CommandRun sim = Pinpoint("simulate-beads -o " + dir / "beads.tif --truth " + dir / "beads.csv --seed 3 --beads 16 "
                            "--width 96 --height 96 --z-step 50 --z-range -600 600 --photons 50000 --min-separation 14 "
                            "--offset 100");
  ASSERT_EQ(sim.status, 0) << sim.output;
  EXPECT_NE(sim.output.find("25 frames of 96x96, 16 beads"), std::string::npos) << sim.output;
  CommandRun cal = Pinpoint("calibrate " + dir / "beads.tif --z-step 50 --offset 100 -o " + dir / "calib.yaml --spline " +
                            dir / "psf.h5 --plot " + dir / "widths.png --pixelsize 110");
  ASSERT_EQ(cal.status, 0) << cal.output;
  EXPECT_NE(cal.output.find("beads used of 16 found"), std::string::npos) << cal.output;
  EXPECT_NE(cal.output.find("(Gaussian)"), std::string::npos) << cal.output;
  EXPECT_NE(cal.output.find("(spline)"), std::string::npos) << cal.output;
  const Gauss3D_Calibration c = LoadCalibrationFile(dir / "calib.yaml");
  EXPECT_GT(c.x.gamma, 0.1f);
  EXPECT_LT(c.y.gamma, -0.1f);
  const SplineFileData spline = LoadSplineFile(dir / "psf.h5");
  EXPECT_EQ(spline.nx, 26);
  EXPECT_EQ(spline.samplesPerPixel, 2);
  EXPECT_EQ(spline.Roi(), 13);
  EXPECT_NEAR(spline.zStep, 0.05f, 1e-6);
  EXPECT_NEAR(spline.pixelSizeNm, 110, 1e-3);
  std::ifstream png(dir / "widths.png", std::ios::binary);
  char signature[8] = {};
  png.read(signature, 8);
  EXPECT_EQ(std::string(signature + 1, 3), "PNG");

  CommandRun movie = Pinpoint("simulate --psf pupil -o " + dir / "m.tif --truth " + dir / "t.csv --frames 60 --width 64 "
                              "--height 64 --emitters 25 --duty-cycle 0.2 --photons 2000 --background 10 --offset 100 "
                              "--min-separation 8 --border 6 --z-range -0.25 0.25 --seed 2");
  ASSERT_EQ(movie.status, 0) << movie.output;
  CommandRun loc = Pinpoint("localize " + dir / "m.tif -o " + dir / "l.hdf5 -q --offset 100 --calibration " + dir / "calib.yaml");
  ASSERT_EQ(loc.status, 0) << loc.output;
  CommandRun eval = Pinpoint("evaluate " + dir / "l.hdf5 " + dir / "t.csv --radius 1");
  ASSERT_EQ(eval.status, 0) << eval.output;
  EXPECT_GE(EvaluationValue(eval.output, "jaccard"), 0.9) << eval.output;
  // The Gaussian's bound and a model error of tens of nm on a pupil PSF near focus (um).
  EXPECT_GT(EvaluationValue(eval.output, "rmse axial"), EvaluationValue(eval.output, "crlb axial")) << eval.output;
  EXPECT_LT(EvaluationValue(eval.output, "rmse axial"), 0.04) << eval.output;

  // The spline of the same beads: at its bound in z (about 300 localizations: 4 % standard error).
  loc = Pinpoint("localize " + dir / "m.tif -o " + dir / "s.hdf5 -q --offset 100 --psf " + dir / "psf.h5");
  ASSERT_EQ(loc.status, 0) << loc.output;
  eval = Pinpoint("evaluate " + dir / "s.hdf5 " + dir / "t.csv --radius 1");
  ASSERT_EQ(eval.status, 0) << eval.output;
  EXPECT_GE(EvaluationValue(eval.output, "jaccard"), 0.95) << eval.output;
  EXPECT_LE(EvaluationValue(eval.output, "rmse axial"), 1.2 * EvaluationValue(eval.output, "crlb axial")) << eval.output;
  EXPECT_LE(EvaluationValue(eval.output, "rmse lateral"), 1.2 * EvaluationValue(eval.output, "crlb lateral")) << eval.output;
}

TEST(CalibrateCommand, RefusedStacksWriteNothing) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  TempDir inputs, dir;
  ASSERT_EQ(Pinpoint("simulate-beads -o " + inputs / "beads.tif --truth " + inputs / "beads.csv --seed 3" + kBeads).status, 0);
  ASSERT_EQ(Pinpoint("simulate-beads -o " + inputs / "empty.tif --truth " + inputs / "empty.csv --seed 3 --beads 3 "
                     "--width 64 --height 64 --photons 0.001 --offset 100").status, 0);
  // A float stack with a NaN pixel, as a raw file with its sidecar.
  {
    std::vector<float> pixels(size_t(25) * 32 * 32, 110.0f);
    pixels[size_t(4) * 32 * 32 + 5 * 32 + 6] = NAN;
    std::ofstream(inputs / "nan.raw", std::ios::binary).write(reinterpret_cast<const char*>(pixels.data()),
                                                              std::streamsize(pixels.size() * 4));
    std::ofstream(inputs / "nan.yaml") << "Byte Order: <\nData Type: float32\nFrames: 25\nHeight: 32\nWidth: 32\n";
  }
  const std::string out = " -o " + dir / "c.yaml --spline " + dir / "s.h5 --plot " + dir / "p.png --offset 100";
  ExpectRefused(dir, {
      {"calibrate " + inputs / "empty.tif --z-step 50" + out, "no usable bead in the stack: 0 candidates"},
      {"calibrate " + inputs / "beads.tif --z-step 0.05" + out, "the z step disagrees with the stack"},
      {"calibrate " + inputs / "nan.raw --z-step 50" + out, "pixel (x 6, y 5) of frame 4 is not finite"},
      {"calibrate " + inputs / "beads.tif --z-step 50 --roi 12" + out, "roisize must be odd"},
      {"simulate --psf pupil --calibration " + inputs / "beads.csv -o " + dir / "m.tif --truth " + dir / "t.csv",
       "--psf pupil and --calibration"},
  });
}

}  // namespace
}  // namespace pinpoint::cli
