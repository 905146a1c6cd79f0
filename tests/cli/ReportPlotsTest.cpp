// The tool's PNG charts: the chart drawing itself (data at the pixels the axes put them, ticks,
// the font), and `pinpoint precision --plot` / `pinpoint resolution --plot` as a user runs them:
// the NeNA histogram's fitted distribution peaking where the measured precision puts it, the FRC
// curve crossing the 1/7 line at the marked resolution, and refused runs writing nothing.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "DeviceTest.h"
#include "CommandRun.h"
#include "io/Chart.h"

namespace pinpoint::cli::testing {
namespace {

struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  Colour At(int x, int y) const {
    const uint8_t* p = &rgb[3 * (size_t(y) * width + x)];
    return {p[0], p[1], p[2]};
  }
};

Image ReadPng(const std::string& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) throw std::runtime_error(path + ": not a PNG");
  png.format = PNG_FORMAT_RGB;
  Image image{int(png.width), int(png.height), std::vector<uint8_t>(PNG_IMAGE_SIZE(png))};
  if (!png_image_finish_read(&png, nullptr, image.rgb.data(), 0, nullptr))
    throw std::runtime_error(path + ": cannot read the PNG");
  return image;
}

// Pixels of colour c in column x (or row y).
int InColumn(const Image& image, int x, Colour c) {
  int n = 0;
  for (int y = 0; y < image.height; ++y) n += image.At(x, y) == c;
  return n;
}
int InRow(const Image& image, int y, Colour c) {
  int n = 0;
  for (int x = 0; x < image.width; ++x) n += image.At(x, y) == c;
  return n;
}

TEST(Chart, PutsDataWhereItsAxesSay) {
  Chart chart;
  chart.xLabel = "frame";
  chart.yLabel = "drift (nm)";
  chart.xLow = 0, chart.xHigh = 10, chart.yLow = -5, chart.yHigh = 5;
  chart.series.push_back({"line", colours::kRed, ChartSeries::Style::Line, {0, 10}, {-5, 5}});
  chart.horizontals.push_back({2.5, "limit", colours::kGreen});
  chart.verticals.push_back({7.5, "", colours::kGrey});
  const Canvas canvas = DrawChart(chart);
  TempDir dir;
  canvas.Save(dir / "chart.png");
  const Image image = ReadPng(dir / "chart.png");
  ASSERT_EQ(image.width, 800);
  ASSERT_EQ(image.height, 450);
  const int x0 = kChartLeft, x1 = 800 - kChartRight, y0 = 450 - kChartBottom, y1 = kChartTop;
  auto px = [&](double x) { return int(std::lround(x0 + x / 10 * (x1 - x0))); };
  auto py = [&](double y) { return int(std::lround(y0 - (y + 5) / 10 * (y0 - y1))); };
  // The diagonal passes through the middle and a quarter of the way.
  EXPECT_EQ(image.At(px(5), py(0)), colours::kRed);
  EXPECT_EQ(image.At(px(2.5), py(-2.5)), colours::kRed);
  // The labelled horizontal line is dashed across the plot area, the unlabelled vertical solid.
  const int dashes = InRow(image, py(2.5), colours::kGreen);
  EXPECT_GT(dashes, (x1 - x0) / 2);
  EXPECT_LT(dashes, x1 - x0);
  EXPECT_GE(InColumn(image, px(7.5), colours::kGrey), y0 - y1 - 2);
  // Axes along the plot area's left and bottom edges; ticks below the x axis at 0, 2, ..., 10
  // (about 8 over the range: steps of 2) and none between.
  EXPECT_EQ(image.At(x0, (y0 + y1) / 2), colours::kBlack);
  EXPECT_EQ(image.At((x0 + x1) / 2, y0), colours::kBlack);
  for (int t = 0; t <= 10; ++t)
    EXPECT_EQ(image.At(px(t), y0 + 4), (t % 2 ? Colour{255, 255, 255} : colours::kBlack)) << t;
}

TEST(Chart, TicksAndFont) {
  const struct {
    double low, high;
    int count;
    std::vector<double> ticks;
  } cases[] = {{0, 399, 8, {0, 50, 100, 150, 200, 250, 300, 350}},
               {-0.62, 1.27, 6, {-0.5, 0, 0.5, 1}},
               {0, 0.098, 8, {0, 0.02, 0.04, 0.06, 0.08}},
               {3, 3, 8, {3}}};
  for (const auto& c : cases) {
    const std::vector<double> ticks = AxisTicks(c.low, c.high, c.count);
    ASSERT_EQ(ticks.size(), c.ticks.size()) << c.low << " " << c.high;
    for (size_t i = 0; i < ticks.size(); ++i) EXPECT_NEAR(ticks[i], c.ticks[i], 1e-12);
  }
  Canvas canvas(40, 10);
  EXPECT_EQ(Canvas::TextWidth("NeNA 1/7 (nm)"), 13 * 6 - 1);
  EXPECT_EQ(Canvas::TextWidth("2 \xc2\xb5m"), 4 * 6 - 1);  // the micro sign is one character
  EXPECT_NO_THROW(canvas.Text(0, 0, "FRC: 1/7 [nm] \xc2\xb5m"));
  try {
    canvas.Text(0, 0, "x ~ y");
    ADD_FAILURE() << "a character the font lacks was drawn";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("'~'"), std::string::npos) << e.what();
  }
}

// Blinking emitters 4 px apart with 10 nm (0.1 px) precision, as a CSV table.
std::string WriteTable(const TempDir& dir, const std::string& name, bool withPrecision = true,
                       bool nanX = false) {
  std::mt19937 rng(11);
  std::normal_distribution<double> jitter(0, 0.1);
  std::ofstream out(dir / name);
  out << "\"id\",\"frame\",\"x [nm]\",\"y [nm]\"" << (withPrecision ? ",\"crlb_x [nm]\",\"crlb_y [nm]\"" : "") << "\n";
  int id = 0;
  for (int frame = 0; frame < 300; ++frame)
    for (int site = 0; site < 48; ++site) {
      if ((frame / 3 + site) % 4 != 0) continue;  // on for 3 frames in every 12
      out << ++id << ',' << frame + 1 << ',';
      if (nanX && id == 5) out << "nan";
      else out << (4.5 + 4 * (site % 8) + jitter(rng)) * 100;
      out << ',' << (4.5 + 4 * (site / 8) + jitter(rng)) * 100 << (withPrecision ? ",10,10" : "") << '\n';
    }
  return dir / name;
}

TEST(ReportPlots, NenaHistogramWithItsFitPeaksAtTheMeasuredPrecision) {
  TempDir dir;
  const std::string locs = WriteTable(dir, "locs.csv"), plot = dir / "nena.png";
  const CommandRun run = Pinpoint("precision " + locs + " --plot " + plot);
  ASSERT_EQ(run.status, 0) << run.output;
  double nena = 0;
  ASSERT_EQ(std::sscanf(run.output.c_str(), "NeNA: %lf nm", &nena), 1) << run.output;
  const Image image = ReadPng(plot);
  ASSERT_EQ(image.width, 800);
  ASSERT_EQ(image.height, 450);
  // The distance axis spans the search radius, 8 x the 10 nm precision. Two localizations of one
  // emitter with per-axis deviation s are d apart with density d / (2 s^2) exp(-d^2 / (4 s^2)),
  // which peaks at d = sqrt(2) s: the fitted curve's highest pixel is there.
  const int x0 = kChartLeft, x1 = 800 - kChartRight;
  int peakX = -1, peakY = image.height;
  for (int x = x0 + 1; x <= x1; ++x)
    for (int y = 0; y < image.height - kChartBottom; ++y)
      if (image.At(x, y) == colours::kRed && y > kChartTop && y < peakY) peakY = y, peakX = x;
  ASSERT_GE(peakX, 0) << "no fitted curve";
  const double peakNm = double(peakX - x0) / (x1 - x0) * 80;
  EXPECT_NEAR(peakNm, std::sqrt(2.0) * nena, 2.0) << "NeNA " << nena;
  // The histogram's bars stand under the curve near its peak.
  EXPECT_GT(InColumn(image, peakX, colours::kLightBlue), 100);
}

TEST(ReportPlots, FrcCurveCrossesTheThresholdAtTheMarkedResolution) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  TempDir dir;
  const std::string locs = WriteTable(dir, "locs.csv"), plot = dir / "frc.png";
  const CommandRun run = Pinpoint("resolution " + locs + " --block-frames 12 --plot " + plot);
  ASSERT_EQ(run.status, 0) << run.output;
  const Image image = ReadPng(plot);
  ASSERT_EQ(image.width, 800);
  ASSERT_EQ(image.height, 450);
  // The 1/7 line: the row with the most green pixels; the resolution: the red dashed column.
  int thresholdRow = -1, best = 0;
  for (int y = kChartTop; y < image.height - kChartBottom; ++y)
    if (InRow(image, y, colours::kGreen) > best) best = InRow(image, y, colours::kGreen), thresholdRow = y;
  int markerColumn = -1;
  best = 0;
  for (int x = kChartLeft + 1; x < image.width - kChartRight; ++x)
    if (InColumn(image, x, colours::kRed) > best) best = InColumn(image, x, colours::kRed), markerColumn = x;
  ASSERT_GT(thresholdRow, 0);
  ASSERT_GT(markerColumn, 0);
  EXPECT_GT(best, 150) << "the resolution marker spans the plot area";
  // The blue curve passes within a few pixels of where the two lines meet.
  bool near = false;
  for (int x = markerColumn - 3; x <= markerColumn + 3; ++x)
    for (int y = thresholdRow - 6; y <= thresholdRow + 6; ++y) near |= image.At(x, y) == colours::kBlue;
  EXPECT_TRUE(near) << "threshold row " << thresholdRow << ", marker column " << markerColumn;
  // The marker's label names the printed resolution.
  double nm = 0;
  ASSERT_EQ(std::sscanf(run.output.c_str(), "FRC resolution: %lf nm", &nm), 1) << run.output;
  EXPECT_GT(nm, 10);
}

TEST(ReportPlots, RefusedRunsWriteNoPlot) {
  TempDir dir;
  const std::string locs = WriteTable(dir, "locs.csv");
  const std::string bare = WriteTable(dir, "bare.csv", false), nan = WriteTable(dir, "nan.csv", true, true);
  const std::string plot = dir / "plot.png";
  std::ifstream in(locs);
  const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ExpectRefused(dir, {
      {"precision " + locs + " --plot " + (dir / "missing/plot.png"), "missing"},
      {"precision " + locs + " --plot " + locs, "locs.csv"},
      {"resolution " + locs + " --plot " + locs, "locs.csv"},
      {"precision " + bare + " --plot " + plot, "crlb_x is 0"},
      {"resolution " + nan + " --plot " + plot, "x is not finite"},
      {"resolution " + locs + " --block-frames 1000 --plot " + plot, "both halves"},
  });
  std::ifstream after(locs);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()), before);
}

}  // namespace
}  // namespace pinpoint::cli::testing
