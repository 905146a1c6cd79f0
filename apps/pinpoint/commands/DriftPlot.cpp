#include "commands/DriftPlot.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "io/AtomicFile.h"
#include "io/BitmapFont.h"

namespace pinpoint::cli {
namespace {

using Colour = std::array<png_byte, 3>;

// The letters of the plot's labels that the scale-bar font lacks, in its 5 x 7 cell (5 bits per
// row, the leftmost pixel in bit 4).
struct Letter {
  char c;
  uint8_t rows[kGlyphHeight];
};
constexpr Letter kLetters[] = {
    {'-', {0x00, 0x00, 0x00, 0x1f, 0x00, 0x00, 0x00}}, {'f', {0x06, 0x09, 0x08, 0x1c, 0x08, 0x08, 0x08}},
    {'r', {0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10}}, {'a', {0x00, 0x00, 0x0e, 0x01, 0x0f, 0x11, 0x0f}},
    {'e', {0x00, 0x00, 0x0e, 0x11, 0x1f, 0x10, 0x0e}}, {'d', {0x01, 0x01, 0x0d, 0x13, 0x11, 0x11, 0x0f}},
    {'i', {0x04, 0x00, 0x0c, 0x04, 0x04, 0x04, 0x0e}}, {'t', {0x08, 0x08, 0x1c, 0x08, 0x08, 0x09, 0x06}},
    {'x', {0x00, 0x00, 0x11, 0x0a, 0x04, 0x0a, 0x11}}, {'y', {0x00, 0x00, 0x11, 0x11, 0x0f, 0x01, 0x0e}},
    {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}}, {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}},
};

class Canvas {
 public:
  Canvas(int width, int height) : width_(width), height_(height), rgb_(size_t(width) * height * 3, 255) {}

  void Set(int x, int y, Colour c) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    std::copy(c.begin(), c.end(), &rgb_[3 * (size_t(y) * width_ + x)]);
  }
  void Line(int x0, int y0, int x1, int y1, Colour c) {
    const int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
    for (int i = 0; i <= steps; ++i) {
      const double t = steps ? double(i) / steps : 0;
      Set(int(std::lround(x0 + t * (x1 - x0))), int(std::lround(y0 + t * (y1 - y0))), c);
    }
  }
  // Black text, its top-left corner at (x, y).
  void Text(int x, int y, const std::string& text) {
    for (char ch : text) {
      const Letter* letter = nullptr;
      for (const Letter& l : kLetters)
        if (l.c == ch) letter = &l;
      if (letter) {
        for (int row = 0; row < kGlyphHeight; ++row)
          for (int column = 0; column < kGlyphWidth; ++column)
            if (letter->rows[row] >> (kGlyphWidth - 1 - column) & 1) Set(x + column, y + row, {0, 0, 0});
      } else {
        DrawText(rgb_, width_, height_, 3, x, y, std::string(1, ch), 1, 0);
      }
      x += kGlyphAdvance;
    }
  }
  static int TextWidth(const std::string& text) { return int(text.size()) * kGlyphAdvance - 1; }
  void Save(const std::string& path) const {
    AtomicFile out(path);
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = png_uint_32(width_);
    png.height = png_uint_32(height_);
    png.format = PNG_FORMAT_RGB;
    if (!png_image_write_to_file(&png, out.TempPath().c_str(), 0, rgb_.data(), 0, nullptr))
      throw std::runtime_error(path + ": cannot write PNG (" + png.message + ")");
    out.Commit();
  }

 private:
  int width_, height_;
  std::vector<png_byte> rgb_;
};

std::string TickLabel(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", std::abs(v) < 1e-9 ? 0.0 : v);
  return text;
}

}  // namespace

std::vector<double> AxisTicks(double low, double high, int count) {
  const double raw = (high - low) / std::max(count, 1);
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

void WriteDriftPlot(const DriftPlotData& data, const std::string& path) {
  constexpr int kWidth = 800, kHeight = 450, kLeft = 70, kRight = 20, kTop = 30, kBottom = 45;
  const size_t frames = data.drift.size() / data.stride;
  double low = 0, high = 0;
  for (size_t f = 0; f < frames; ++f)
    for (int axis = 0; axis < 2; ++axis) {
      const double v = data.drift[f * data.stride + axis] * data.pixelSizeNm;
      low = std::min(low, v), high = std::max(high, v);
    }
  if (high - low < 1) low -= 0.5, high += 0.5;  // a flat curve still gets an axis of 1 nm
  const double span = high - low;
  low -= 0.05 * span, high += 0.05 * span;
  const double lastFrame = double(std::max<size_t>(frames, 2) - 1);
  auto px = [&](double frame) { return int(std::lround(kLeft + frame / lastFrame * (kWidth - kLeft - kRight))); };
  auto py = [&](double nm) {
    return int(std::lround(kHeight - kBottom - (nm - low) / (high - low) * (kHeight - kTop - kBottom)));
  };
  Canvas canvas(kWidth, kHeight);
  const Colour black{0, 0, 0}, grey{170, 170, 170}, colours[2] = {{{220, 40, 40}}, {{40, 80, 220}}};
  const int x0 = kLeft, x1 = kWidth - kRight, y0 = kHeight - kBottom, y1 = kTop;
  canvas.Line(x0, py(0), x1, py(0), grey);
  for (int axis = 0; axis < 2; ++axis)
    for (size_t f = 1; f < frames; ++f)
      canvas.Line(px(f - 1), py(data.drift[(f - 1) * data.stride + axis] * data.pixelSizeNm), px(f),
                  py(data.drift[f * data.stride + axis] * data.pixelSizeNm), colours[axis]);
  // Axes, ticks and labels.
  canvas.Line(x0, y0, x1, y0, black);
  canvas.Line(x0, y0, x0, y1, black);
  for (double t : AxisTicks(0, lastFrame, 8)) {
    canvas.Line(px(t), y0, px(t), y0 + 5, black);
    const std::string label = TickLabel(t);
    canvas.Text(px(t) - Canvas::TextWidth(label) / 2, y0 + 9, label);
  }
  for (double t : AxisTicks(low, high, 6)) {
    canvas.Line(x0 - 5, py(t), x0, py(t), black);
    const std::string label = TickLabel(t);
    canvas.Text(x0 - 9 - Canvas::TextWidth(label), py(t) - kGlyphHeight / 2, label);
  }
  canvas.Text((x0 + x1) / 2 - Canvas::TextWidth("frame") / 2, kHeight - 16, "frame");
  canvas.Text(6, kTop - 18, "drift (nm)");
  // Legend: a line sample and the axis name for each curve.
  for (int axis = 0; axis < 2; ++axis) {
    const int lx = x1 - 150 + axis * 75;
    for (int dy = 0; dy < 2; ++dy) canvas.Line(lx, kTop - 14 + dy, lx + 24, kTop - 14 + dy, colours[axis]);
    canvas.Text(lx + 30, kTop - 17, axis == 0 ? "drift x" : "drift y");
  }
  canvas.Save(path);
}

}  // namespace pinpoint::cli
