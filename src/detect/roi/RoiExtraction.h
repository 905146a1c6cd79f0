#pragma once
// Per-item bodies of the ROI extraction, written once for the extractor task (device threads on a
// queue stream) and the host localization pipeline.
//
// A spot at pixel (x, y) (index k = y W + x of a frame of width W) has its ROI centred on it, corner
// (x - roisize/2, y - roisize/2), then moved into the frame as far as the fit can still hold the
// spot: the fits keep positions within [2, roisize - 1] of the ROI, so a spot pixel must stay
// within 3 ... roisize - 2 of it (half a pixel inside the bounds either way). A spot a pixel or two
// from the right or bottom edge so gets a ROI inside the frame, with the spot off centre; where
// even that leaves the ROI reaching out of the frame (a spot on the last pixel, or within 2 pixels
// of the left or top edge, where the lower bound allows no shift), ROI pixels outside the frame
// repeat the nearest edge pixel: each coordinate is clamped, first to >= 0, then to <= size - 1.
//
// ROI stack layout: spot-major, then frame of the window (0 the oldest), then row, then column.

#include "core/DeviceImage.h"
#include "core/HostDevice.h"
#include "core/Vector.h"

#include <cstddef>

namespace pinpoint {

// The corner of spot i's ROI, from the spot list's pixel indices.
struct RoiCorner {
  const int* indices;
  int2* positions;
  int frameWidth, frameHeight, roisize;

  // Along one axis: centred, then moved towards [0, size - roisize], but not beyond where the
  // spot stays within 3 ... roisize - 2 of the ROI (nor past the centred corner).
  PINPOINT_HD static int Place(int spot, int size, int roisize) {
    const int centred = spot - roisize / 2;
    int corner = centred > size - roisize ? size - roisize : centred;
    corner = corner < 0 ? 0 : corner;
    if (corner > centred) {
      const int most = spot - 3 > centred ? spot - 3 : centred;
      corner = corner < most ? corner : most;
    } else if (corner < centred) {
      const int least = spot - (roisize - 2) < centred ? spot - (roisize - 2) : centred;
      corner = corner > least ? corner : least;
    }
    return corner;
  }

  PINPOINT_HD void operator()(int i) const {
    const int k = indices[i];
    positions[i] = int2{Place(k % frameWidth, frameWidth, roisize),
                        Place(k / frameWidth, frameHeight, roisize)};
  }
};

// ROI pixel (x, y) of spot s from frame j of the window.
struct CopyRoiPixel {
  PitchedImage<float> frame;
  const int2* positions;
  float* rois;
  int roisize, numFrames, frameInWindow;
  PINPOINT_HD void operator()(int x, int y, int s) const {
    int px = positions[s].x + x, py = positions[s].y + y;
    px = px < 0 ? 0 : px;
    px = px > frame.width - 1 ? frame.width - 1 : px;
    py = py < 0 ? 0 : py;
    py = py > frame.height - 1 ? frame.height - 1 : py;
    const size_t roi = size_t(s) * size_t(numFrames) + size_t(frameInWindow);
    rois[(roi * size_t(roisize) + size_t(y)) * size_t(roisize) + size_t(x)] = frame(px, py);
  }
};

}  // namespace pinpoint
