// `pinpoint localize --silm`: a simulated structured-illumination movie localized window by window
// under its patterns (every emitter found, at the precision it reports, well beyond a Gaussian fit
// of the same frames), into the same tables as the Gaussian model; bad pattern files are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "CommandRun.h"
#include "DeviceTest.h"
#include "TempDir.h"
#include "io/LocalizationTable.h"
#include "io/PatternFile.h"
#include "io/TiffWriter.h"
#include "io/TruthTable.h"

namespace pinpoint::cli {
namespace {

using testing::CommandRun;
using testing::EvaluationValue;
using testing::ExpectRefused;
using testing::Pinpoint;
using testing::TempDir;

constexpr int kFrames = 60, kPatterns = 6;

class SilmCommand : public testing::SimulatedMovieSuite<SilmCommand> {
 protected:
  // Emitters always on and at least 10 pixels apart (no ROI holds two), under three phase steps
  // along x and three along y, through a camera with offset, gain and read noise.
  static void SetUpTestSuite() {
    if (!Simulate("-o " + Path("m.tif") + " --truth " + Path("t.csv") + " --silm " + Path("p.yaml") +
                  " --frames 60 --width 96 --height 80 --emitters 20 --duty-cycle 1 --photons 1500"
                  " --background 8 --offset 100 --gain 2 --readnoise 1.5 --min-separation 10"
                  " --border 6 --seed 5"))
      return;
    // The first window closes at frame kPatterns - 1: the truth from there on.
    std::vector<GroundTruthSpot> truth = LoadTruthCsv(Path("t.csv"));
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(Path("windows.csv").c_str(), "w"), std::fclose);
    TruthCsvWriter writer(out.get());
    for (const GroundTruthSpot& s : truth)
      if (s.frame >= kPatterns - 1) writer.Write(&s, 1);
  }
};

TEST_F(SilmCommand, SimulateWritesThePatternsTheMovieWasLitBy) {
  const PatternFile file = LoadPatternFile(Path("p.yaml"));
  ASSERT_EQ(file.patterns.size(), size_t(kPatterns));
  EXPECT_EQ(file.Window(), kPatterns);
  // Truth photons follow the patterns: frame k under pattern k mod 6.
  for (const GroundTruthSpot& s : LoadTruthCsv(Path("t.csv"))) {
    const SILM_Modulation& m = file.patterns[size_t(s.frame % kPatterns)];
    const float q = (std::sin(s.y * m.ky + s.x * m.kx - m.phase) * m.depth + 1) * m.relint;
    ASSERT_NEAR(s.photons, 1500 * q, 1e-3f * 1500) << "frame " << s.frame;
  }
}

// Every emitter of every window is found; the error matches the reported bounds: with ~20 emitters
// x 10 independent windows x 2 axes the RMS error has a relative spread of about 3.5 %, so 15 %
// is over four of them. A Gaussian fit of single frames, which see a sixth of the photons
// without the patterns' information, is several times less precise.
TEST_F(SilmCommand, EveryEmitterFoundAtThePrecisionItReportsAndBetterThanGaussianFits) {
  CommandRun run = Pinpoint("localize " + Path("m.tif") + " -o " + Path("s.csv") + " --silm " + Path("p.yaml") + kCamera);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("windows of 6 frames"), std::string::npos) << run.output;
  CommandRun silm = Pinpoint("evaluate " + Path("s.csv") + " " + Path("windows.csv") + " --radius 1");
  ASSERT_EQ(silm.status, 0) << silm.output;
  EXPECT_EQ(EvaluationValue(silm.output, "true positives"), 20 * (kFrames - kPatterns + 1)) << silm.output;
  EXPECT_EQ(EvaluationValue(silm.output, "false positives"), 0) << silm.output;
  const double rmse = EvaluationValue(silm.output, "rmse lateral");
  EXPECT_LE(rmse, 1.15 * EvaluationValue(silm.output, "crlb lateral")) << silm.output;

  ASSERT_EQ(Pinpoint("localize " + Path("m.tif") + " -o " + Path("g.csv") + kCamera).status, 0);
  CommandRun gauss = Pinpoint("evaluate " + Path("g.csv") + " " + Path("t.csv") + " --radius 1");
  ASSERT_EQ(gauss.status, 0) << gauss.output;
  EXPECT_LT(3 * rmse, EvaluationValue(gauss.output, "rmse lateral")) << silm.output << gauss.output;
}

TEST_F(SilmCommand, CsvAndHdf5HoldTheSameLocalizationsWithPerFrameBackground) {
  const std::string silm = " --silm " + Path("p.yaml") + kCamera;
  ASSERT_EQ(Pinpoint("localize " + Path("m.tif") + " -o " + Path("a.csv") + silm).status, 0);
  ASSERT_EQ(Pinpoint("localize " + Path("m.tif") + " -o " + Path("a.hdf5") + silm).status, 0);
  const LocalizationTable csv = LoadTable(Path("a.csv"), 100), h5 = LoadTable(Path("a.hdf5"), 100);
  ASSERT_EQ(csv.locs.size(), h5.locs.size());
  ASSERT_EQ(csv.locs.size(), size_t(20 * (kFrames - kPatterns + 1)));
  EXPECT_EQ(h5.locs.front().frame, kPatterns - 1) << "the first window closes at frame 5";
  for (size_t i = 0; i < csv.locs.size(); ++i) {
    EXPECT_EQ(csv.locs[i].frame, h5.locs[i].frame);
    EXPECT_NEAR(csv.locs[i].x, h5.locs[i].x, 1e-4);
  }
  // The fitted intensity is the emitter's photons over one cycle (6 frames of 1500 on average),
  // the background per frame: 8 photons plus the read noise, 1.5^2 / 2^2. Their means over about
  // 20 emitters x 10 independent windows lie within 5 standard errors.
  const auto expectMean = [&](float Localization::*field, double truth, const char* what) {
    double sum = 0, squares = 0;
    for (const Localization& l : h5.locs) sum += l.*field, squares += double(l.*field) * (l.*field);
    const double n = double(h5.locs.size()), mean = sum / n, sd = std::sqrt(squares / n - mean * mean);
    EXPECT_NEAR(mean, truth, 5 * sd / std::sqrt(20.0 * 10)) << what;
  };
  expectMean(&Localization::photons, 6 * 1500, "photons");
  expectMean(&Localization::bg, 8 + 0.5625, "background");
  std::ifstream sidecar(Path("a.yaml"));
  const std::string text((std::istreambuf_iterator<char>(sidecar)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Model: structured-illumination 2D Gaussian"), std::string::npos) << text;
  EXPECT_NE(text.find("Frame Window: 6"), std::string::npos) << text;
}

// The tool corrects the frames itself for this queue: sCMOS maps that hold the scalar camera
// everywhere give the table of the scalar options, byte for byte.
TEST_F(SilmCommand, CameraMapsCorrectTheFramesAsTheScalarCameraDoes) {
  const struct {
    const char* name;
    uint16_t value;
  } maps[] = {{"offset.tif", 100}, {"gain.tif", 2}, {"variance.tif", 4}};
  std::string mapOptions = " --camera-maps";
  for (const auto& m : maps) {
    TiffWriter tiff(Path(m.name), 96, 80, 1);
    tiff.WritePage(std::vector<uint16_t>(96 * 80, m.value).data());
    tiff.Close();
    mapOptions += " " + Path(m.name);
  }
  const std::string common = " --silm " + Path("p.yaml") + " --sigma 1.3 -q";
  ASSERT_EQ(Pinpoint("localize " + Path("m.tif") + " -o " + Path("scalar.csv") + common +
                     " --offset 100 --gain 2 --readnoise 2").status, 0);
  ASSERT_EQ(Pinpoint("localize " + Path("m.tif") + " -o " + Path("maps.csv") + common + mapOptions).status, 0);
  ASSERT_EQ(Pinpoint("localize " + Path("m.tif") + " -o " + Path("raw.csv") + common).status, 0);
  std::ifstream a(Path("scalar.csv")), b(Path("maps.csv")), c(Path("raw.csv"));
  const std::string scalar((std::istreambuf_iterator<char>(a)), {}), mapped((std::istreambuf_iterator<char>(b)), {}),
      uncorrected((std::istreambuf_iterator<char>(c)), {});
  EXPECT_GT(scalar.size(), 1000u);
  EXPECT_EQ(scalar, mapped);
  EXPECT_NE(scalar, uncorrected) << "the camera options change nothing";
}

TEST_F(SilmCommand, MalformedPatternFilesAreRefusedWithoutOutput) {
  TempDir dir;
  const std::string pattern = "{kx: 1.2, ky: 0, depth: 0.9, phase: 0, relint: 1}";
  const struct {
    const char* name;
    std::string text, message;
  } files[] = {
      {"nopatterns", "window: 4\n", "patterns is missing"},
      {"notalist", "patterns: 3\n", "patterns must be a list"},
      {"empty", "patterns: []\n", "patterns must hold at least one pattern"},
      {"missingkey", "patterns:\n  - {kx: 1.2, ky: 0, depth: 0.9, phase: 0}\n", "patterns[0].relint is missing"},
      {"text", "patterns:\n  - " + pattern + "\n  - {kx: one, ky: 0, depth: 0.9, phase: 0, relint: 1}\n",
       "patterns[1].kx is not a number"},
      {"nan", "patterns:\n  - {kx: 1.2, ky: 0, depth: 0.9, phase: .nan, relint: 1}\n", "patterns[0].phase is not finite"},
      {"inf", "patterns:\n  - {kx: .inf, ky: 0, depth: 0.9, phase: 0, relint: 1}\n", "patterns[0].kx is not finite"},
      {"depth", "patterns:\n  - {kx: 1.2, ky: 0, depth: 1.5, phase: 0, relint: 1}\n", "patterns[0].depth must lie in [0, 1]"},
      {"relint", "patterns:\n  - {kx: 1.2, ky: 0, depth: 0.5, phase: 0, relint: 0}\n", "patterns[0].relint must be positive"},
      {"entry", "patterns:\n  - [1.2, 0, 0.9, 0, 1]\n", "patterns[0] must be a mapping"},
      {"window", "patterns:\n  - " + pattern + "\nwindow: 0\n", "window must be at least 1"},
      {"fraction", "patterns:\n  - " + pattern + "\nwindow: 2.5\n", "window is not an integer"},
      {"long", "patterns:\n  - " + pattern + "\nwindow: 61\n", "a window of 61 frames, the movie has 60"},
      {"iterations", "patterns:\n  - " + pattern + "\nmaxIterations: 0\n", "maxIterations must lie in"},
      {"intensity", "patterns:\n  - " + pattern + "\nminFrameIntensity: -1\n", "minFrameIntensity must not be negative"},
      {"typo", "patterns:\n  - " + pattern + "\nwindwo: 4\n", "unknown key 'windwo'"},
      {"fieldtypo", "patterns:\n  - {kx: 1.2, ky: 0, depth: 0.9, phase: 0, relint: 1, phse: 2}\n",
       "unknown key 'patterns[0].phse'"},
      {"yaml", "patterns: [\n", "not valid YAML"},
      {"list", "- " + pattern + "\n", "expected a mapping with the key 'patterns'"},
  };
  std::vector<testing::RefusedCommand> commands;
  for (const auto& f : files) {
    const std::string path = Path(std::string(f.name) + ".yaml");
    std::ofstream(path) << f.text;
    commands.push_back({"localize " + Path("m.tif") + " -o " + dir / "x.csv --silm " + path + kCamera,
                        path + ": " + f.message});
  }
  std::ofstream(Path("calib.yaml")) << "x: {sigma0: 1.3, gamma: -0.2, d: 0.5, A: 0}\n"
                                       "y: {sigma0: 1.3, gamma: 0.2, d: 0.5, A: 0}\n";
  commands.push_back({"localize " + Path("m.tif") + " -o " + dir / "x.csv --silm " + Path("p.yaml") +
                          " -q --calibration " + Path("calib.yaml"),
                      "--silm and --calibration"});
  commands.push_back({"simulate -o " + dir / "m.tif --truth " + dir / "t.csv --silm-phases 2",
                      "--silm-phases requires --silm"});
  commands.push_back({"simulate -o " + dir / "m.tif --truth " + dir / "t.csv --silm " + dir / "p.yaml --silm-phases 9",
                      "--silm-phases"});
  commands.push_back({"simulate -o " + dir / "m.tif --truth " + dir / "t.csv --silm " + dir / "no/such/p.yaml",
                      "no/such/p.yaml"});
  ExpectRefused(dir, commands);
}

}  // namespace
}  // namespace pinpoint::cli
