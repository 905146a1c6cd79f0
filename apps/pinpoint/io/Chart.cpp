/*
 * Draws a chart into an RGB pixel buffer and writes it as PNG. DrawChart first settles the axis
 * ranges, as the mappings from data to pixels depend on them, then paints in layers: reference
 * lines, series, axes with ticks, reference labels and legend, later layers covering earlier ones.
 * Lines, rectangles and text reach the buffer through Canvas::Set, which clips, so they may run
 * past the image's edges. Saving goes through a temporary file that is renamed only after libpng
 * reports success.
 */
#include "io/Chart.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "io/AtomicFile.h"
#include "io/BitmapFont.h"

namespace pinpoint::cli {
namespace {

std::string TickLabel(double v) {
  char text[32];
  // Ticks are built by repeated addition, so the one at zero can come out as something like 1e-17;
  // it is printed as 0.
  std::snprintf(text, sizeof text, "%g", std::abs(v) < 1e-9 ? 0.0 : v);
  return text;
}

}  // namespace

Canvas::Canvas(int width, int height)
    : width_(width), height_(height), rgb_(size_t(width) * height * 3, 255) {}

void Canvas::Set(int x, int y, Colour c) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  std::copy(c.begin(), c.end(), &rgb_[3 * (size_t(y) * width_ + x)]);
}

void Canvas::Line(int x0, int y0, int x1, int y1, Colour c) {
  // One step per pixel along the longer direction leaves no holes; equal end points give zero
  // steps and a single pixel.
  const int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
  for (int i = 0; i <= steps; ++i) {
    const double t = steps ? double(i) / steps : 0;
    Set(int(std::lround(x0 + t * (x1 - x0))), int(std::lround(y0 + t * (y1 - y0))), c);
  }
}

void Canvas::FillRect(int x0, int y0, int x1, int y1, Colour c) {
  for (int y = std::min(y0, y1); y <= std::max(y0, y1); ++y)
    for (int x = std::min(x0, x1); x <= std::max(x0, x1); ++x) Set(x, y, c);
}

void Canvas::Text(int x, int y, const std::string& text, Colour c) {
  for (const uint8_t* rows : GlyphRows(text)) {
    for (int row = 0; row < kGlyphHeight; ++row)
      for (int column = 0; column < kGlyphWidth; ++column)
        if (rows[row] >> (kGlyphWidth - 1 - column) & 1) Set(x + column, y + row, c);
    x += kGlyphAdvance;
  }
}

int Canvas::TextWidth(const std::string& text) { return cli::TextWidth(text, 1); }

void Canvas::Save(const std::string& path) const {
  AtomicFile out(path);
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = png_uint_32(width_);
  png.height = png_uint_32(height_);
  png.format = PNG_FORMAT_RGB;
  // The row stride of 0 means tightly packed rows, the layout of rgb_. A failure throws before
  // Commit, and the destructor of out removes the temporary.
  if (!png_image_write_to_file(&png, out.TempPath().c_str(), 0, rgb_.data(), 0, nullptr))
    throw std::runtime_error(path + ": cannot write PNG (" + png.message + ")");
  out.Commit();
}

std::vector<double> AxisTicks(double low, double high, int count) {
  // The step is the raw spacing rounded up to 1, 2, 5 or 10 times a power of ten: 0 to 1000 with
  // count 8 gives raw 125, power 100, step 200 and the ticks 0, 200, 400 and so on to 1000.
  const double raw = (high - low) / std::max(count, 1);
  // An empty, reversed or non-finite range gets one tick instead of a loop that might not end.
  if (!(raw > 0) || !std::isfinite(raw)) return {low};
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  double step = power;
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * power >= raw) {
      step = m * power;
      break;
    }
  std::vector<double> ticks;
  for (double t = std::ceil(low / step - 1e-9) * step; t <= high + 1e-9 * step; t += step)
    ticks.push_back(t);
  return ticks;
}

namespace {

// Widens [low, high] to take v (non-finite values are skipped); `any` says whether it holds one.
void Extend(double& low, double& high, bool& any, double v) {
  if (!std::isfinite(v)) return;
  low = any ? std::min(low, v) : v, high = any ? std::max(high, v) : v;
  any = true;
}

}  // namespace

Canvas DrawChart(const Chart& chart) {
  constexpr int kLeft = kChartLeft, kRight = kChartRight, kTop = kChartTop, kBottom = kChartBottom;
  const int width = chart.width, height = chart.height;
  double xLow = chart.xLow, xHigh = chart.xHigh, yLow = chart.yLow, yHigh = chart.yHigh;
  if (!(xHigh > xLow)) {
    // While any is false, Extend overwrites the limits, so the equal values set in the chart play
    // no part in the fitted range.
    bool any = false;
    for (const ChartSeries& s : chart.series)
      for (double v : s.x) Extend(xLow, xHigh, any, v);
    for (const ChartReference& r : chart.verticals) Extend(xLow, xHigh, any, r.at);
    if (!any) xLow = 0, xHigh = 1;
    // A single distinct value gives no width to divide by, so 7 becomes 6.5 to 7.5.
    if (!(xHigh > xLow)) xLow -= 0.5, xHigh += 0.5;
  }
  if (!(yHigh > yLow)) {
    // Starting with any set makes the range 0 to 0 count as data, so values from 20 to 100 give 0
    // to 100, padded to -5 to 105. Points outside the x range are left out, so the scale fits what
    // is shown.
    bool any = chart.includeZeroY;
    yLow = yHigh = 0;
    for (const ChartSeries& s : chart.series)
      for (size_t i = 0; i < s.y.size(); ++i)
        if (i < s.x.size() && s.x[i] >= xLow && s.x[i] <= xHigh) Extend(yLow, yHigh, any, s.y[i]);
    for (const ChartReference& r : chart.horizontals) Extend(yLow, yHigh, any, r.at);
    if (!any) yLow = 0, yHigh = 1;
    if (!(yHigh > yLow)) yLow -= 0.5, yHigh += 0.5;
    const double span = yHigh - yLow;
    yLow -= 0.05 * span, yHigh += 0.05 * span;
  }
  // Pixel rows grow downwards, so y0, the bottom, is the larger: 800 x 450 gives x from 70 to 780
  // and y from 405 up to 30. std::clamp below needs ordered bounds, hence a chart at least 90 wide
  // and 75 high.
  const int x0 = kLeft, x1 = width - kRight, y0 = height - kBottom, y1 = kTop;
  auto px = [&](double x) { return int(std::lround(x0 + (x - xLow) / (xHigh - xLow) * (x1 - x0))); };
  auto py = [&](double y) { return int(std::lround(y0 - (y - yLow) / (yHigh - yLow) * (y0 - y1))); };
  auto clampX = [&](int x) { return std::clamp(x, x0, x1); };
  auto clampY = [&](int y) { return std::clamp(y, y1, y0); };
  Canvas canvas(width, height);

  // Reference lines under the data: solid when unlabelled (a zero line), dashed when labelled.
  auto dashed = [&](int xa, int ya, int xb, int yb, Colour c, bool dash) {
    const int steps = std::max(std::abs(xb - xa), std::abs(yb - ya));
    for (int i = 0; i <= steps; ++i)
      if (!dash || i % 8 < 5) {
        const double t = steps ? double(i) / steps : 0;
        canvas.Set(int(std::lround(xa + t * (xb - xa))), int(std::lround(ya + t * (yb - ya))), c);
      }
  };
  for (const ChartReference& r : chart.horizontals)
    if (r.at >= yLow && r.at <= yHigh) dashed(x0, py(r.at), x1, py(r.at), r.colour, !r.label.empty());
  for (const ChartReference& r : chart.verticals)
    if (r.at >= xLow && r.at <= xHigh) dashed(px(r.at), y0, px(r.at), y1, r.colour, !r.label.empty());

  for (const ChartSeries& s : chart.series) {
    const size_t n = std::min(s.x.size(), s.y.size());
    if (s.style == ChartSeries::Style::Bars) {
      const double half = n > 1 ? 0.5 * (s.x[1] - s.x[0]) : 0.5;
      for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(s.y[i])) continue;
        // Taking one pixel off the right keeps neighbours from sharing a column: a bar ending at
        // 15 stops one pixel before the bar starting there. A bar too narrow for a pixel can then
        // have right below left and is skipped.
        const int left = clampX(px(s.x[i] - half)), right = clampX(px(s.x[i] + half) - 1);
        if (right < left) continue;
        canvas.FillRect(left, clampY(py(0)), right, clampY(py(s.y[i])), s.colour);
      }
    } else {
      for (size_t i = 1; i < n; ++i) {
        // A non-finite y breaks the curve there instead of being bridged.
        if (!std::isfinite(s.y[i - 1]) || !std::isfinite(s.y[i])) continue;
        canvas.Line(clampX(px(s.x[i - 1])), clampY(py(s.y[i - 1])), clampX(px(s.x[i])),
                    clampY(py(s.y[i])), s.colour);
      }
    }
  }

  // Axes, ticks and their labels.
  using colours::kBlack;
  canvas.Line(x0, y0, x1, y0, kBlack);
  canvas.Line(x0, y0, x0, y1, kBlack);
  for (double t : AxisTicks(xLow, xHigh, 8)) {
    canvas.Line(px(t), y0, px(t), y0 + 5, kBlack);
    const std::string label = TickLabel(t);
    canvas.Text(px(t) - Canvas::TextWidth(label) / 2, y0 + 9, label);
  }
  for (double t : AxisTicks(yLow, yHigh, 6)) {
    canvas.Line(x0 - 5, py(t), x0, py(t), kBlack);
    const std::string label = TickLabel(t);
    canvas.Text(x0 - 9 - Canvas::TextWidth(label), py(t) - kGlyphHeight / 2, label);
  }
  canvas.Text((x0 + x1) / 2 - Canvas::TextWidth(chart.xLabel) / 2, height - 16, chart.xLabel);
  canvas.Text(6, kTop - 18, chart.yLabel);

  // Reference labels: beside the line, inside the plot area.
  for (const ChartReference& r : chart.horizontals)
    if (!r.label.empty() && r.at >= yLow && r.at <= yHigh)
      canvas.Text(x1 - 4 - Canvas::TextWidth(r.label), py(r.at) - kGlyphHeight - 3, r.label, r.colour);
  for (const ChartReference& r : chart.verticals)
    if (!r.label.empty() && r.at >= xLow && r.at <= xHigh) {
      const int w = Canvas::TextWidth(r.label);
      const int lx = px(r.at) + 5 + w <= x1 ? px(r.at) + 5 : px(r.at) - 5 - w;
      canvas.Text(lx, y1 + 4, r.label, r.colour);
    }

  // Legend: a sample of each labelled series and its label, right-aligned above the plot area.
  int lx = x1;
  // Going backwards from the right edge keeps the entries in series order from left to right. With
  // x1 = 780, a 17-pixel label puts its sample at 727 and its text at 757, and the next entry is
  // placed from 717 leftwards.
  for (auto s = chart.series.rbegin(); s != chart.series.rend(); ++s) {
    if (s->label.empty()) continue;
    lx -= Canvas::TextWidth(s->label) + 36;
    if (s->style == ChartSeries::Style::Bars)
      canvas.FillRect(lx, kTop - 18, lx + 24, kTop - 11, s->colour);
    else
      for (int dy = 0; dy < 2; ++dy) canvas.Line(lx, kTop - 14 + dy, lx + 24, kTop - 14 + dy, s->colour);
    canvas.Text(lx + 30, kTop - 17, s->label);
    lx -= 10;
  }
  return canvas;
}

}  // namespace pinpoint::cli
