#pragma once
// A 5 x 7 pixel font for scale-bar and chart labels: digits, letters, punctuation and 'µ' (UTF-8).

#include <cstdint>
#include <string>
#include <vector>

namespace pinpoint::cli {

constexpr int kGlyphWidth = 5, kGlyphHeight = 7, kGlyphAdvance = 6;

// The glyphs of `text`, in order: kGlyphHeight rows of kGlyphWidth bits each, the leftmost pixel
// in the highest bit. Throws std::invalid_argument for a character the font lacks.
std::vector<const uint8_t*> GlyphRows(const std::string& text);

// Width in pixels of `text` drawn at `scale` (pixels per font pixel).
int TextWidth(const std::string& text, int scale);

// Sets the pixels of `text` to `value` in every channel, its top-left corner at (x, y); pixels
// beyond the image are clipped. Throws std::invalid_argument for a character the font lacks.
void DrawText(std::vector<uint8_t>& pixels, int width, int height, int channels, int x, int y,
              const std::string& text, int scale, uint8_t value);

}  // namespace pinpoint::cli
