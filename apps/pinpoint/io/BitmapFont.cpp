/*
 * Looks up each character of a label in a constant table of 5 x 7 bitmaps and stamps the set bits
 * into an interleaved pixel buffer. Measuring and drawing go through the same lookup, so both
 * refuse the same characters with the same exception. DrawText finishes the lookup before it
 * touches a pixel, so refused text leaves the image as it was.
 */
#include "io/BitmapFont.h"

#include <stdexcept>

namespace pinpoint::cli {
namespace {

struct Glyph {
  const char* name;        // the character, UTF-8
  uint8_t rows[kGlyphHeight];  // 5 bits each, the leftmost pixel in bit 4
};

constexpr Glyph kGlyphs[] = {
    {"0", {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}}, {"1", {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {"2", {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}}, {"3", {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e}},
    {"4", {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}}, {"5", {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e}},
    {"6", {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}}, {"7", {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {"8", {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}}, {"9", {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c}},
    {".", {0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x0c}}, {" ", {0, 0, 0, 0, 0, 0, 0}},
    {"n", {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11}}, {"m", {0x00, 0x00, 0x1a, 0x15, 0x15, 0x15, 0x15}},
    {"\xc2\xb5", {0x00, 0x11, 0x11, 0x11, 0x13, 0x1d, 0x10}},
};

// The glyphs of `text`, in order.
std::vector<const Glyph*> Glyphs(const std::string& text) {
  std::vector<const Glyph*> glyphs;
  // i counts bytes and moves on by the matched name's length, so the two-byte micro sign is taken
  // as one glyph.
  for (size_t i = 0; i < text.size();) {
    const Glyph* found = nullptr;
    for (const Glyph& g : kGlyphs)
      if (text.compare(i, std::char_traits<char>::length(g.name), g.name) == 0) found = &g;
    if (!found) throw std::invalid_argument("the label font has no character '" + text.substr(i, 1) + "'");
    glyphs.push_back(found);
    i += std::char_traits<char>::length(found->name);
  }
  return glyphs;
}

}  // namespace

int TextWidth(const std::string& text, int scale) {
  // The last glyph carries no gap: three characters at scale 2 take (2 * 6 + 5) * 2 = 34 pixels.
  // Empty text is answered apart because n - 1 would wrap round in size_t.
  const size_t n = Glyphs(text).size();
  return n == 0 ? 0 : int(((n - 1) * kGlyphAdvance + kGlyphWidth) * scale);
}

void DrawText(std::vector<uint8_t>& pixels, int width, int height, int channels, int x, int y,
              const std::string& text, int scale, uint8_t value) {
  int left = x;
  for (const Glyph* g : Glyphs(text)) {
    for (int row = 0; row < kGlyphHeight * scale; ++row)
      for (int column = 0; column < kGlyphWidth * scale; ++column) {
        const int px = left + column, py = y + row;
        if (px < 0 || py < 0 || px >= width || py >= height) continue;
        // Row 0x11 (10001) sets columns 0 and 4; dividing by scale repeats each font pixel scale
        // times both ways.
        if (g->rows[row / scale] >> (kGlyphWidth - 1 - column / scale) & 1)
          for (int c = 0; c < channels; ++c) pixels[(size_t(py) * width + px) * channels + c] = value;
      }
    left += kGlyphAdvance * scale;
  }
}

}  // namespace pinpoint::cli
