#pragma once
// Per-item bodies of the ROI extraction, written once for the extractor task (device threads on a
// queue stream) and the host localization pipeline.
//
// A spot at pixel index k of a frame of width W has its ROI corner at (k mod W - roisize/2,
// k div W - roisize/2); the corner may lie outside the frame. ROI pixels outside the frame repeat
// the nearest edge pixel: each coordinate is clamped, first to >= 0, then to <= size - 1.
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
  int frameWidth, half;
  PINPOINT_HD void operator()(int i) const {
    const int k = indices[i];
    positions[i] = int2{k % frameWidth - half, k / frameWidth - half};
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
