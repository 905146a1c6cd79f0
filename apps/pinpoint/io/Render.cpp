#include "io/Render.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "io/AtomicFile.h"
#include "io/TiffWriter.h"

namespace pinpoint::cli {
namespace {

// Images larger than this are refused: a typo in --zoom should not allocate the machine away.
constexpr double kMaxOutputPixels = 1 << 28;
// A localization is drawn at least this wide (output pixels), so the best ones stay visible.
constexpr float kMinBlurPixels = 0.5f;

void AddGaussian(DensityImage& image, float cx, float cy, float sigma) {
  const int reach = int(std::ceil(3 * sigma));
  const int x0 = std::max(0, int(std::floor(cx)) - reach), x1 = std::min(image.width - 1, int(cx) + reach);
  const int y0 = std::max(0, int(std::floor(cy)) - reach), y1 = std::min(image.height - 1, int(cy) + reach);
  const float norm = 1.0f / (2 * float(M_PI) * sigma * sigma), inv = 1.0f / (2 * sigma * sigma);
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      float dx = x + 0.5f - cx, dy = y + 0.5f - cy;
      image.pixels[size_t(y) * image.width + x] += norm * std::exp(-(dx * dx + dy * dy) * inv);
    }
}

// Black -> red -> yellow -> white, for a value in [0, 1].
void HotColour(float v, png_byte* rgb) {
  v = std::clamp(v, 0.0f, 1.0f);
  rgb[0] = png_byte(255 * std::min(1.0f, 3 * v));
  rgb[1] = png_byte(255 * std::clamp(3 * v - 1, 0.0f, 1.0f));
  rgb[2] = png_byte(255 * std::clamp(3 * v - 2, 0.0f, 1.0f));
}

// The value that maps to full brightness: a high quantile of the lit pixels, so that a few dense
// spots do not leave the rest of the image black.
float DisplayMaximum(const std::vector<float>& pixels) {
  std::vector<float> lit;
  for (float p : pixels)
    if (p > 0) lit.push_back(p);
  if (lit.empty()) return 1;
  size_t k = std::min(lit.size() - 1, size_t(0.995 * double(lit.size())));
  std::nth_element(lit.begin(), lit.begin() + k, lit.end());
  return lit[k] > 0 ? lit[k] : 1;
}

// A round scale-bar length (1, 2 or 5 times a power of ten, in nm) near a fifth of the width.
float ScaleBarNm(float imageWidthNm) {
  float target = imageWidthNm / 5;
  float power = std::pow(10.0f, std::floor(std::log10(target)));
  for (float step : {5.0f, 2.0f, 1.0f})
    if (step * power <= target) return step * power;
  return power;
}

}  // namespace

DensityImage RenderDensity(const LocalizationTable& table, const RenderOptions& options) {
  if (!(options.zoom > 0) || !std::isfinite(options.zoom))
    throw std::invalid_argument("--zoom must be a positive number");
  int width = options.width, height = options.height;
  if (width <= 0 || height <= 0) {
    float maxX = 0, maxY = 0;
    for (const Localization& l : table.locs)
      if (std::isfinite(l.x) && std::isfinite(l.y)) maxX = std::max(maxX, l.x), maxY = std::max(maxY, l.y);
    width = int(std::ceil(maxX + 1)), height = int(std::ceil(maxY + 1));
  }
  DensityImage image;
  double pixels = std::ceil(width * double(options.zoom)) * std::ceil(height * double(options.zoom));
  if (pixels > kMaxOutputPixels)
    throw std::invalid_argument("the rendered image would have " + std::to_string(size_t(pixels)) +
                                " pixels; use a smaller --zoom");
  image.width = int(std::ceil(width * options.zoom));
  image.height = int(std::ceil(height * options.zoom));
  image.pixels.assign(size_t(image.width) * image.height, 0.0f);
  for (const Localization& l : table.locs) {
    // Camera pixel (0, 0) covers [-0.5, 0.5): shift to corner-based output coordinates.
    float cx = (l.x + 0.5f) * options.zoom, cy = (l.y + 0.5f) * options.zoom;
    if (!std::isfinite(cx) || !std::isfinite(cy) || cx < 0 || cy < 0 || cx >= image.width ||
        cy >= image.height)
      continue;
    if (options.histogram) {
      image.pixels[size_t(cy) * image.width + size_t(cx)] += 1;
    } else {
      float precision = std::sqrt(0.5f * (l.crlbX * l.crlbX + l.crlbY * l.crlbY)) * options.zoom;
      if (!std::isfinite(precision)) continue;
      AddGaussian(image, cx, cy, std::max(precision, kMinBlurPixels));
    }
  }
  return image;
}

float WritePng(const DensityImage& image, const RenderOptions& options, const std::string& path) {
  const float maximum = DisplayMaximum(image.pixels);
  std::vector<png_byte> rgb(size_t(image.width) * image.height * 3);
  for (size_t i = 0; i < image.pixels.size(); ++i) HotColour(image.pixels[i] / maximum, &rgb[3 * i]);

  const float nmPerOutputPixel = options.pixelSizeNm / options.zoom;
  const float barNm = ScaleBarNm(image.width * nmPerOutputPixel);
  const int barLength = int(std::lround(barNm / nmPerOutputPixel));
  const int barHeight = std::max(2, image.height / 80), margin = std::max(2, image.width / 40);
  for (int y = image.height - margin - barHeight; y < image.height - margin; ++y)
    for (int x = image.width - margin - barLength; x < image.width - margin; ++x)
      if (x >= 0 && y >= 0) std::fill_n(&rgb[3 * (size_t(y) * image.width + x)], 3, png_byte(255));

  AtomicFile out(path);
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = png_uint_32(image.width);
  png.height = png_uint_32(image.height);
  png.format = PNG_FORMAT_RGB;
  if (!png_image_write_to_file(&png, out.TempPath().c_str(), 0, rgb.data(), 0, nullptr))
    throw std::runtime_error(path + ": cannot write PNG (" + png.message + ")");
  out.Commit();
  return barNm;
}

void WriteTiff16(const DensityImage& image, const std::string& path) {
  float maximum = *std::max_element(image.pixels.begin(), image.pixels.end());
  std::vector<uint16_t> page(image.pixels.size());
  for (size_t i = 0; i < page.size(); ++i)
    page[i] = maximum > 0 ? uint16_t(std::lround(65535.0f * image.pixels[i] / maximum)) : 0;
  TiffWriter writer(path, image.width, image.height, 1);
  writer.WritePage(page.data());
  writer.Close();
}

}  // namespace pinpoint::cli
