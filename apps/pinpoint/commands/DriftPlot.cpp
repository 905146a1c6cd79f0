#include "commands/DriftPlot.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "io/AtomicFile.h"

namespace pinpoint::cli {
namespace {

using Colour = std::array<png_byte, 3>;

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
  void Dot(int x, int y, Colour c) {
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx) Set(x + dx, y + dy, c);
  }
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

}  // namespace

void WriteDriftPlot(const DriftPlotData& data, const std::string& path) {
  constexpr int kWidth = 800, kHeight = 400, kMargin = 20;
  const size_t frames = data.frameDrift.size() / 2;
  float low = 0, high = 0;
  for (float v : data.frameDrift) low = std::min(low, v), high = std::max(high, v);
  const float range = std::max(high - low, 1e-6f);
  auto px = [&](double frame) {
    return int(std::lround(kMargin + frame / std::max<size_t>(frames - 1, 1) * (kWidth - 2 * kMargin)));
  };
  auto py = [&](double v) {
    return int(std::lround(kHeight - kMargin - (v - low) / range * (kHeight - 2 * kMargin)));
  };
  Canvas canvas(kWidth, kHeight);
  const Colour grey{160, 160, 160}, colours[2] = {{{220, 40, 40}}, {{40, 80, 220}}};
  canvas.Line(kMargin, py(0), kWidth - kMargin, py(0), grey);
  for (int axis = 0; axis < 2; ++axis) {
    for (size_t f = 1; f < frames; ++f)
      canvas.Line(px(f - 1), py(data.frameDrift[2 * (f - 1) + axis]), px(f),
                  py(data.frameDrift[2 * f + axis]), colours[axis]);
    for (size_t s = 0; 3 * s + 2 < data.segmentDrift.size(); ++s)
      canvas.Dot(px(data.segmentDrift[3 * s]), py(data.segmentDrift[3 * s + 1 + axis]),
                 colours[axis]);
  }
  canvas.Save(path);
}

}  // namespace pinpoint::cli
