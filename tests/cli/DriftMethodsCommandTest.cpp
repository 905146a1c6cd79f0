// `pinpoint drift --method rcc|aim|fiducials|nn`: a simulated DNA-PAINT table comes back corrected,
// with its drift table and plot; outputs that are inputs and bad options are refused, nothing
// written.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "CommandRun.h"
#include "TempDir.h"
#include "analysis/DriftSimulation.h"
#include "io/Chart.h"
#include "io/LocalizationTable.h"

namespace pinpoint::cli {
namespace {

using testing::CommandRun;
using testing::ExpectRefused;
using testing::Pinpoint;
using testing::TempDir;

// The simulated table (and its truth) as the tool's table.
struct Simulated {
  pinpoint::testing::DriftTable truth;
  LocalizationTable table;
};

Simulated SimulatedTable(int fiducials) {
  pinpoint::testing::DriftScenario s;
  s.frames = 1000;
  s.fiducials = fiducials;
  Simulated out{pinpoint::testing::SimulateDriftingTable(s), {}};
  for (size_t i = 0; i < out.truth.x.size(); ++i) {
    Localization l{};
    l.frame = out.truth.frame[i];
    l.x = out.truth.x[i];
    l.y = out.truth.y[i];
    out.table.locs.push_back(l);
  }
  return out;
}

// RMS (nm, 100 nm pixels) of the drift table's dx, dy [nm] against the truth after removing the
// mean difference; also checks the table's header and its row count.
double DriftTableError(const std::string& path, const pinpoint::testing::DriftTable& truth) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "frame,dx [nm],dy [nm],dx [px],dy [px]");
  std::vector<double> ex, ey;
  while (std::getline(in, line)) {
    std::stringstream row(line);
    double f, dx, dy, px, py;
    char comma;
    row >> f >> comma >> dx >> comma >> dy >> comma >> px >> comma >> py;
    EXPECT_NEAR(dx, 100 * px, 1e-3);
    ex.push_back(dx - 100 * truth.trueX[size_t(f)]);
    ey.push_back(dy - 100 * truth.trueY[size_t(f)]);
  }
  EXPECT_EQ(ex.size(), truth.trueX.size());
  double mx = 0, my = 0, sum = 0;
  for (size_t f = 0; f < ex.size(); ++f) mx += ex[f] / ex.size(), my += ey[f] / ey.size();
  for (size_t f = 0; f < ex.size(); ++f) sum += std::pow(ex[f] - mx, 2) + std::pow(ey[f] - my, 2);
  return std::sqrt(sum / std::max<size_t>(ex.size(), 1));
}

TEST(DriftMethodsCommand, EachMethodCorrectsTheTableAndWritesItsDrift) {
  TempDir dir;
  const Simulated plain = SimulatedTable(0), beads = SimulatedTable(4);
  SaveTable(plain.table, dir / "locs.hdf5", TableFormat::Hdf5, 100);
  SaveTable(beads.table, dir / "beads.csv", TableFormat::Csv, 100);
  struct Case {
    std::string arguments, method;
    const Simulated* input;
    double nm;  // rms bound of the drift path: a few nm (see tests/analysis/DriftMethodsTest)
  };
  const std::vector<Case> cases = {
      {dir / "locs.hdf5" + " --segment 100", "aim", &plain, 2},
      {dir / "locs.hdf5" + " --method rcc --segment 100", "rcc", &plain, 2},
      {dir / "beads.csv" + " --method fiducials", "fiducials", &beads, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string out = dir / (c.method + "_fixed.hdf5"), table = dir / (c.method + ".csv"),
                      plot = dir / (c.method + ".png");
    CommandRun run = Pinpoint("drift " + c.arguments + " -o " + out + " --drift-table " + table +
                              " --plot " + plot);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("(" + c.method + ")"), std::string::npos) << run.output;
    EXPECT_LT(DriftTableError(table, c.input->truth), c.nm);
    const LocalizationTable fixed = LoadTable(out, 100);
    ASSERT_EQ(fixed.locs.size(), c.input->table.locs.size());
    std::ifstream png(plot, std::ios::binary);
    char header[24] = {};
    png.read(header, 24);
    EXPECT_EQ(std::string(header, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  }
}

// Pixels of the PNG in the given colour.
int PixelsOfColour(const std::string& path, const Colour& colour) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return -1;
  png.format = PNG_FORMAT_RGB;
  std::vector<png_byte> rgb(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, rgb.data(), 0, nullptr)) return -1;
  int count = 0;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3)
    count += rgb[i] == colour[0] && rgb[i + 1] == colour[1] && rgb[i + 2] == colour[2];
  return count;
}

// A 3D table whose fiducials also drift in z (40 nm, smooth; 10 nm precision): the fiducial method
// corrects z too, its drift table gives dz in nm along the truth, and the plot draws z in green
// (the plot of a 2D table has no green).
TEST(DriftMethodsCommand, FiducialsOfA3DTableGiveTheZDriftInTableAndPlot) {
  TempDir dir;
  Simulated beads = SimulatedTable(4);
  const int frames = int(beads.truth.trueX.size());
  auto trueZ = [&](int f) { return 0.04 * std::sin(pinpoint::testing::kDriftPi * f / frames); };  // um
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0, 0.01f);
  for (Localization& l : beads.table.locs) l.z = float(trueZ(l.frame)) + noise(rng);
  beads.table.is3D = true;
  SaveTable(beads.table, dir / "beads3d.csv", TableFormat::Csv, 100);
  CommandRun run = Pinpoint("drift " + dir / "beads3d.csv --method fiducials -o " + dir / "fixed.csv" +
                            " --drift-table " + dir / "drift.csv --plot " + dir / "drift.png");
  ASSERT_EQ(run.status, 0) << run.output;

  std::ifstream in(dir / "drift.csv");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "frame,dx [nm],dy [nm],dx [px],dy [px],dz [nm]");
  std::vector<double> error;
  while (std::getline(in, line)) {
    std::stringstream row(line);
    double f, dx, dy, px, py, dz;
    char comma;
    row >> f >> comma >> dx >> comma >> dy >> comma >> px >> comma >> py >> comma >> dz;
    error.push_back(dz - 1000 * trueZ(int(f)));
  }
  ASSERT_EQ(int(error.size()), frames);
  double mean = 0, sum = 0;
  for (double e : error) mean += e / double(error.size());
  for (double e : error) sum += (e - mean) * (e - mean);
  // 4 fiducials of 10 nm each: 5 nm a frame before the smoothing over 50 frames.
  EXPECT_LT(std::sqrt(sum / double(error.size())), 3.0);

  EXPECT_GT(PixelsOfColour(dir / "drift.png", colours::kGreen), 100);
  run = Pinpoint("drift " + dir / "beads3d.csv --method aim -o " + dir / "fixed2.csv --plot " + dir / "xy.png");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(PixelsOfColour(dir / "xy.png", colours::kGreen), 0) << "z is drawn only where it was estimated";
}

TEST(DriftMethodsCommand, RefusesOutputsThatAreInputsAndBadOptionsWritingNothing) {
  TempDir dir;
  const Simulated plain = SimulatedTable(0);
  SaveTable(plain.table, dir / "locs.csv", TableFormat::Csv, 100);
  const std::string run = "drift " + dir / "locs.csv" + " -o " + dir / "out.csv";
  ExpectRefused(dir, {
      {"drift " + dir / "locs.csv" + " -o " + dir / "locs.csv", "locs.csv"},
      {run + " --drift-table " + dir / "locs.csv", "locs.csv"},
      {run + " --plot " + dir / "locs.csv", "locs.csv"},
      {run + " --plot " + dir / "out.csv", "given for two outputs"},
      {run + " --method cc", "--method cc: expected rcc, aim, fiducials or nn"},
      {run + " --method fiducials", "no fiducial found"},
      {run + " --method fiducials --pick 3:4", "--pick 3:4: expected X,Y"},
      {run + " --segment 1000", "one segment"},
      {run + " --method rcc --histogram-pixel 0", "--histogram-pixel"},
  });
}

}  // namespace
}  // namespace pinpoint::cli
