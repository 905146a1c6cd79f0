#pragma once
// PNG charts of the tool's reports (drift against frame, the NeNA histogram, the FRC curve): an
// x-y chart on a white ground with axes, ticks, tick labels, axis labels with units, curves drawn
// as lines or bars, labelled horizontal and vertical reference lines, and a legend; text in a
// 5 x 7 pixel font.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pinpoint::cli {

using Colour = std::array<uint8_t, 3>;

namespace colours {
constexpr Colour kBlack{0, 0, 0}, kGrey{170, 170, 170}, kRed{220, 40, 40}, kBlue{40, 80, 220},
    kGreen{30, 150, 60}, kLightBlue{150, 180, 235};
}

// An RGB image with lines and text, written as an 8-bit PNG.
class Canvas {
 public:
  Canvas(int width, int height);
  int Width() const { return width_; }
  int Height() const { return height_; }
  void Set(int x, int y, Colour c);  // pixels beyond the canvas are clipped
  void Line(int x0, int y0, int x1, int y1, Colour c);
  void FillRect(int x0, int y0, int x1, int y1, Colour c);  // corners inclusive, any order
  // Text with its top-left corner at (x, y). Letters, digits, space and . , : ; ( ) [ ] / - + = < >
  // % ^ ' and the micro sign (UTF-8); throws std::invalid_argument naming any other character.
  void Text(int x, int y, const std::string& text, Colour c = colours::kBlack);
  static int TextWidth(const std::string& text);
  // Through a temporary file renamed on success: a failed write leaves nothing.
  void Save(const std::string& path) const;

 private:
  int width_, height_;
  std::vector<uint8_t> rgb_;
};

// Ticks for an axis over [low, high]: multiples of 1, 2 or 5 times a power of ten, about `count`
// of them, all inside the range.
std::vector<double> AxisTicks(double low, double high, int count);

struct ChartSeries {
  enum class Style { Line, Bars };
  std::string label;  // in the legend; "" keeps it out
  Colour colour = colours::kBlue;
  Style style = Style::Line;
  std::vector<double> x, y;  // bars: x at their centres, equally spaced
};

// A reference line across the plot area at a fixed x (vertical) or y (horizontal), dashed when
// labelled, with its label beside it.
struct ChartReference {
  double at = 0;
  std::string label;
  Colour colour = colours::kGrey;
};

struct Chart {
  std::string xLabel, yLabel;  // with their units, e.g. "frame", "drift (nm)"
  // Axis ranges; where low == high the range is taken from the series (and references), with
  // `includeZeroY` adding 0 and 5 % padding above and below.
  double xLow = 0, xHigh = 0, yLow = 0, yHigh = 0;
  bool includeZeroY = true;
  std::vector<ChartSeries> series;
  std::vector<ChartReference> verticals, horizontals;
  int width = 800, height = 450;
};

// The margins around the plot area, in pixels: the axes run along its left and bottom edges, the
// ranges span it (x from left to right, y from bottom to top).
constexpr int kChartLeft = 70, kChartRight = 20, kChartTop = 30, kChartBottom = 45;

// Draws the chart; the same chart always gives the same pixels.
Canvas DrawChart(const Chart& chart);
inline void WriteChart(const Chart& chart, const std::string& path) { DrawChart(chart).Save(path); }

}  // namespace pinpoint::cli
