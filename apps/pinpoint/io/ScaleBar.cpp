/*
 * Extends an 8-bit image downwards by a black margin and draws a white bar and its label there.
 * The library chooses the length; the margin's proportions follow from the image width.
 */
#include "io/ScaleBar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "io/BitmapFont.h"
#include "pinpoint/pinpoint.h"

namespace pinpoint::cli {
namespace {

std::string LengthLabel(float nm) {
  char text[32];
  // %g drops trailing zeros, so 2000 nm reads as 2 micrometres and 500 as "500 nm".
  if (nm >= 1000) std::snprintf(text, sizeof text, "%g \xc2\xb5m", double(nm) / 1000);
  else std::snprintf(text, sizeof text, "%g nm", double(nm));
  return text;
}

}  // namespace

ScaleBar AppendScaleBar(std::vector<uint8_t>& pixels, int width, int height, int channels,
                        float nmPerPixel) {
  ClearLastError();
  ScaleBar bar;
  bar.lengthNm = Render_ScaleBarLength(float(width) * nmPerPixel);
  if (bar.lengthNm < 0) throw std::invalid_argument(std::string("scale bar: ") + GetLastErrorMessage());
  bar.lengthPixels = int(std::lround(bar.lengthNm / nmPerPixel));
  bar.label = LengthLabel(bar.lengthNm);
  // Text a little over 1/40 of the width tall, at least the font's own 7 pixels.
  const int scale = std::max(1, (width + 150) / 300), pad = 3 * scale, thickness = 2 * scale;
  // A width of 600 gives scale (600 + 150) / 300 = 2, pad 6 and thickness 4, so with 7-pixel
  // glyphs the margin is 6 + 4 + 6 + 14 + 6 = 36 rows.
  bar.marginHeight = pad + thickness + pad + kGlyphHeight * scale + pad;
  const int total = height + bar.marginHeight;
  // Rows run top to bottom, so growing the vector at its end adds rows below and leaves the
  // image's values in place.
  pixels.resize(size_t(width) * total * channels, 0);
  const int barTop = height + pad;
  bar.barTop = barTop;
  bar.barThickness = thickness;
  for (int y = barTop; y < barTop + thickness; ++y)
    for (int x = pad; x < std::min(width, pad + bar.lengthPixels); ++x)
      std::fill_n(&pixels[(size_t(y) * width + x) * channels], channels, uint8_t(255));
  DrawText(pixels, width, total, channels, pad, barTop + thickness + pad, bar.label, scale, 255);
  return bar;
}

}  // namespace pinpoint::cli
