/*
 * Draws a table of localizations into a density image through the library, maps that to display
 * values and writes them as PNG or 16-bit TIFF. RenderDensity comes first; WritePng and
 * WriteTiff16 take its result and run ApplyContrast themselves before rounding to integers. Both
 * steps should get the same options, because the zoom used for the density also gives the scale
 * bar its pixel size. The library reports failure by return code and a stored message, so the
 * functions that call it clear that message first and ThrowLibraryError turns it into an
 * exception.
 */
#include "io/Render.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "io/AtomicFile.h"
#include "io/ScaleBar.h"
#include "io/TiffWriter.h"
#include "pinpoint/pinpoint.h"

namespace pinpoint::cli {
namespace {

// The camera frame: the options', else the extent of the localizations.
std::pair<int, int> FrameSize(const LocalizationTable& table, const RenderOptions& options) {
  // Both sizes must be given; one alone is ignored and the extent is used.
  if (options.width > 0 && options.height > 0) return {options.width, options.height};
  float maxX = 0, maxY = 0;
  for (const Localization& l : table.locs)
    if (std::isfinite(l.x) && std::isfinite(l.y)) maxX = std::max(maxX, l.x), maxY = std::max(maxY, l.y);
  // A largest x of 99.3 gives ceil(100.3) = 101 columns. The maxima start at 0, so an empty table
  // gives a 1 x 1 frame.
  return {int(std::ceil(maxX + 1)), int(std::ceil(maxY + 1))};
}

RenderSettings SettingsOf(const LocalizationTable& table, const RenderOptions& options) {
  const auto [width, height] = FrameSize(table, options);
  RenderSettings s;
  Render_DefaultSettings(&s, width, height);
  s.zoom = options.zoom;
  // The histogram wins over a fixed width, and a fixed width over each localization's own
  // precision.
  s.blur = options.histogram ? RenderBlur_Histogram
           : options.fixedSigmaNm > 0 ? RenderBlur_Fixed
                                      : RenderBlur_Precision;
  // Nanometres to camera pixels: 130 nm at 100 nm per pixel is 1.3.
  s.sigma = options.fixedSigmaNm / options.pixelSizeNm;
  s.colorByZ = options.colorByZ;
  s.percentile = options.percentile;
  return s;
}

void ThrowLibraryError() {
  // The text is copied into a string before the library's error is cleared.
  const std::string message = GetLastErrorMessage();
  ClearLastError();
  throw std::invalid_argument(message);
}

template <typename T>
std::vector<T> Quantized(const DisplayImage& image, double fullScale) {
  std::vector<T> out(image.values.size());
  // Rounds to nearest, halves away from zero: 0.5 x 255 = 127.5 becomes 128. Nothing is clamped,
  // so values must already lie in [0, 1].
  for (size_t i = 0; i < out.size(); ++i) out[i] = T(std::lround(double(image.values[i]) * fullScale));
  return out;
}

}  // namespace

DensityImage RenderDensity(const LocalizationTable& table, const RenderOptions& options) {
  ClearLastError();
  const RenderSettings settings = SettingsOf(table, options);
  DensityImage image;
  // Asks the library for the output size first, since zoom and colouring decide how large the
  // pixel buffer must be.
  if (Render_GetImageSize(&settings, &image.width, &image.height, &image.planes, nullptr) != 0)
    ThrowLibraryError();
  const size_t n = table.locs.size();
  std::vector<float> x(n), y(n), z(n), crlbX(n), crlbY(n);
  for (size_t i = 0; i < n; ++i) {
    const Localization& l = table.locs[i];
    x[i] = l.x, y[i] = l.y, z[i] = l.z, crlbX[i] = l.crlbX, crlbY[i] = l.crlbY;
  }
  // Holds pointers into the vectors above, which must stay alive and unresized until
  // Render_Density returns.
  const RenderLocalizations locs{int32_t(n), x.data(), y.data(), z.data(), crlbX.data(), crlbY.data()};
  image.pixels.resize(size_t(image.planes) * image.width * image.height);
  if (Render_Density(&settings, &locs, image.pixels.data()) < 0) ThrowLibraryError();
  return image;
}

DisplayImage ApplyContrast(const DensityImage& density, const RenderOptions& options) {
  ClearLastError();
  RenderSettings settings;
  Render_DefaultSettings(&settings, density.width, density.height);
  settings.zoom = 1;  // the density's own pixels
  // The number of planes decides about colour, not options.colorByZ, so the result matches the
  // density that was passed in.
  settings.colorByZ = density.planes > 1;
  settings.percentile = options.percentile;
  DisplayImage image{density.width, density.height, settings.colorByZ ? 3 : 1, {}};
  image.values.resize(size_t(image.channels) * image.width * image.height);
  if (Render_Contrast(&settings, density.pixels.data(), image.values.data()) < 0) ThrowLibraryError();
  return image;
}

float WritePng(const DensityImage& density, const RenderOptions& options, const std::string& path) {
  const DisplayImage image = ApplyContrast(density, options);
  std::vector<png_byte> pixels = Quantized<png_byte>(image, 255);
  // Drawn after the contrast step, so the bar does not influence the percentile. At 100 nm per
  // camera pixel and zoom 10, an output pixel is 10 nm. The call also enlarges `pixels` by the
  // margin, which png.height must include.
  const ScaleBar bar = AppendScaleBar(pixels, image.width, image.height, image.channels,
                                      options.pixelSizeNm / options.zoom);
  AtomicFile out(path);
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = png_uint_32(image.width);
  png.height = png_uint_32(image.height + bar.marginHeight);
  png.format = image.channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
  // A row stride of 0 means tightly packed rows. A failed write throws before Commit is reached.
  if (!png_image_write_to_file(&png, out.TempPath().c_str(), 0, pixels.data(), 0, nullptr))
    throw std::runtime_error(path + ": cannot write PNG (" + png.message + ")");
  out.Commit();
  return bar.lengthNm;
}

void WriteTiff16(const DensityImage& density, const RenderOptions& options, const std::string& path) {
  const DisplayImage image = ApplyContrast(density, options);
  const std::vector<uint16_t> page = Quantized<uint16_t>(image, 65535);
  TiffWriter writer(path, image.width, image.height, 1, image.channels);
  writer.WritePage(page.data());
  writer.Close();
}

}  // namespace pinpoint::cli
