#pragma once
// Fourier ring correlation of a localization table: the table cut into two halves by frame blocks
// (blocks of blockFrames frames, even blocks one half, odd blocks the other, so that a blinking
// event stays in one half), each half counted into an image of square pixels over the table's
// extent, both transformed by the library's 2D FFT, and per ring of spatial frequency q
//     FRC(q) = Re sum F1 conj(F2) / sqrt(sum |F1|^2 sum |F2|^2).
// The curve is smoothed by a moving mean over a few rings; the resolution is 1 / q at its first
// crossing below 1/7 (linear between rings).

#include <pinpoint/localizer.h>

#include <vector>

namespace pinpoint::postprocess {

struct FrcRule {
  float pixelSize = 0;   // image pixel in table pixels; 0: half the median larger lateral CRLB,
                         // made larger when the image would exceed kFrcMaxImageSide
  int blockFrames = 100;
};

// The largest image side the FRC renders (two complex images of this side are transformed).
constexpr int kFrcMaxImageSide = 2048;

struct FrcCurve {
  float resolution = 0;  // table pixels
  float pixelSize = 0;   // as used
  std::vector<float> frequency;    // cycles per table pixel, ring by ring from 0
  std::vector<float> correlation;  // smoothed FRC of each ring
};

// Throws std::invalid_argument for fewer than 2 rows, rows with a negative frame or non-finite
// position, a pixel size that is negative or not finite, blockFrames below 1, lateral CRLBs that
// are not positive and finite (pixel size 0 only), a half without localizations, an image beyond
// kFrcMaxImageSide at the given pixel size, or a curve that does not cross 1/7 (or does so at its
// lowest frequency).
FrcCurve ComputeFrc(const LocalizationRow* rows, int numRows, const FrcRule& rule);

}  // namespace pinpoint::postprocess
