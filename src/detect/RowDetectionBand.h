#pragma once
// The pieces of the row form of the spot detector (RowDetection.h): the rings of intermediate rows
// and the band of output rows that streams through every step. DetectBands, the per-band body,
// runs on the host target's code (core/HostTarget.h, detect/host_kernels/).

#include "core/DeviceImage.h"
#include "detect/HostRowLoops.h"
#include "detect/ImagePixelBodies.h"
#include "detect/SpotDetectorSteps.h"

#include <pinpoint/pinpoint.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace pinpoint::detection {

using image_ops::PixelBlock;

// The last rows of an intermediate image (at most all of its rows): row i in slot i % capacity,
// each padded to whole pixel blocks. The padding is zero, so blocks that reach into it compute
// finite values, which no output keeps.
class RowRing {
 public:
  RowRing(int capacity, int width)
      : capacity_(capacity),
        width_(width),
        stride_((width + PixelBlock::kPixels - 1) / PixelBlock::kPixels * PixelBlock::kPixels),
        data_(size_t(capacity) * size_t(stride_)) {}

  float* Row(int i) { return data_.data() + size_t(i % capacity_) * size_t(stride_); }
  PitchedImage<float> RowImage(int i) { return {Row(i), int(stride_ * sizeof(float)), width_, 1}; }
  int Stride() const { return stride_; }

 private:
  int capacity_, width_, stride_;
  std::vector<float> data_;
};

// The rows of one window of a ring, first to last, for FoldAcrossRows.
class WindowRows {
 public:
  explicit WindowRows(int maxCount) : rows_(size_t(maxCount)) {}
  WindowRows& Of(RowRing& ring, WindowRange window) {
    count_ = window.end - window.begin;
    for (int i = 0; i < count_; ++i) rows_[size_t(i)] = ring.Row(window.begin + i);
    return *this;
  }
  const float* operator()(int i) const { return rows_[size_t(i)]; }
  int Count() const { return count_; }

 private:
  std::vector<const float*> rows_;
  int count_ = 0;
};

// One band of output rows [y0, y1): its rows flow through every step, each row computed once
// when the next step first needs it.
class Band {
 public:
  Band(const PitchedImage<float>& frame, const SpotDetectorConfig& config, SpotBorder border)
      : frame_(frame),
        config_(config),
        border_(border),
        box1_(std::min(BoxRows(config), frame.height), frame.width),
        box2_(std::min(BoxRows(config), frame.height), frame.width),
        difference_(std::min(config.maxFilterSize, frame.height), frame.width),
        maxAlongX_(std::min(config.maxFilterSize, frame.height), frame.width),
        window1_(std::min(config.uniformFilter1Size, frame.height)),
        window2_(std::min(config.uniformFilter2Size, frame.height)),
        windowMax_(std::min(config.maxFilterSize, frame.height)) {}

  // Writes the band's spots to the front of indices and intensities; returns their number.
  int Detect(int y0, int y1, int* indices, float* intensities) {
    // No row or column of the border can hold a spot.
    const int yBegin = std::max(y0, border_.low), yEnd = std::min(y1, frame_.height - border_.high);
    xBegin_ = border_.low;
    xEnd_ = frame_.width - border_.high;
    if (yBegin >= yEnd || xBegin_ >= xEnd_) return 0;

    nextDifference_ = MaxWindow(yBegin).begin;
    nextBox_ = std::min(Box1Window(nextDifference_).begin, Box2Window(nextDifference_).begin);
    int count = 0;
    for (int y = yBegin; y < yEnd; ++y) {
      const WindowRange window = MaxWindow(y);
      while (nextDifference_ < window.end) AddDifferenceRow();
      count += TestRow(y, window, indices + count, intensities + count);
    }
    return count;
  }

 private:
  // Box rows kept: from the first row of either window to the last row computed for either.
  static int BoxRows(const SpotDetectorConfig& c) {
    const int n1 = c.uniformFilter1Size, n2 = c.uniformFilter2Size;
    return std::max(n1 / 2, n2 / 2) + std::max(n1 - n1 / 2, n2 - n2 / 2);
  }
  WindowRange Box1Window(int y) const {
    return ClippedWindow(y, config_.uniformFilter1Size, frame_.height);
  }
  WindowRange Box2Window(int y) const {
    return ClippedWindow(y, config_.uniformFilter2Size, frame_.height);
  }
  WindowRange MaxWindow(int y) const { return ClippedWindow(y, config_.maxFilterSize, frame_.height); }

  // Both box filters along x of frame row nextBox_.
  void AddBoxRow() {
    const PitchedImage<float> in = image_ops::RowImage(frame_, nextBox_);
    image_ops::PassRowAlongX(LinePassPixel<WindowMean, Axis::X>{
        in, box1_.RowImage(nextBox_), config_.uniformFilter1Size, WindowMean{}});
    image_ops::PassRowAlongX(LinePassPixel<WindowMean, Axis::X>{
        in, box2_.RowImage(nextBox_), config_.uniformFilter2Size, WindowMean{}});
    ++nextBox_;
  }

  // Difference row nextDifference_ (first box filter along y minus the second), and its maximum
  // filter along x.
  void AddDifferenceRow() {
    const int y = nextDifference_;
    const WindowRange w1 = Box1Window(y), w2 = Box2Window(y);
    while (nextBox_ < std::max(w1.end, w2.end)) AddBoxRow();
    const WindowRows& rows1 = window1_.Of(box1_, w1);
    const WindowRows& rows2 = window2_.Of(box2_, w2);
    float* out = difference_.Row(y);
    for (int x = 0; x < difference_.Stride(); x += PixelBlock::kPixels) {
      const PixelBlock a = image_ops::Finish(
          image_ops::FoldAcrossRows(rows1, rows1.Count(), x, WindowMean{}), rows1.Count(),
          WindowMean{});
      const PixelBlock b = image_ops::Finish(
          image_ops::FoldAcrossRows(rows2, rows2.Count(), x, WindowMean{}), rows2.Count(),
          WindowMean{});
      PixelBlock d;
      for (int q = 0; q < PixelBlock::kVectors; ++q) d.v[q] = Minus{}(a.v[q], b.v[q]);
      d.Store(out + x);
    }
    image_ops::PassRowAlongX(LinePassPixel<WindowFold<Maximum>, Axis::X>{
        difference_.RowImage(y), maxAlongX_.RowImage(y), config_.maxFilterSize,
        WindowFold<Maximum>{}});
    ++nextDifference_;
  }

  // The maximum filter along y of row y and the spot test of its pixels (SpotCandidatePixel).
  int TestRow(int y, WindowRange window, int* indices, float* intensities) {
    const WindowRows& rows = windowMax_.Of(maxAlongX_, window);
    const float* difference = difference_.Row(y);
    const PixelBlock::Vector low = PixelBlock::Broadcast(config_.minIntensity);
    const PixelBlock::Vector high = PixelBlock::Broadcast(config_.maxIntensity);
    int count = 0;
    for (int x = xBegin_ / PixelBlock::kPixels * PixelBlock::kPixels; x < xEnd_;
         x += PixelBlock::kPixels) {
      const PixelBlock m = image_ops::FoldAcrossRows(rows, rows.Count(), x, WindowFold<Maximum>{});
      const PixelBlock d = PixelBlock::Load(difference + x);
      int spot[PixelBlock::kPixels];
      int any = 0;
      for (int q = 0; q < PixelBlock::kVectors; ++q) {
        const auto test = PassesSpotTest(d.v[q], m.v[q], low, high);
        std::memcpy(spot + q * PixelBlock::kLanes, &test, sizeof test);
        for (int lane = 0; lane < PixelBlock::kLanes; ++lane) any |= test[lane];
      }
      if (!any) continue;
      float value[PixelBlock::kPixels];
      m.Store(value);
      for (int j = 0; j < PixelBlock::kPixels; ++j) {
        const int px = x + j;
        if (spot[j] && px >= xBegin_ && px < xEnd_) {
          indices[count] = y * frame_.width + px;
          intensities[count] = value[j];
          ++count;
        }
      }
    }
    return count;
  }

  PitchedImage<float> frame_;
  SpotDetectorConfig config_;
  SpotBorder border_;
  RowRing box1_, box2_, difference_, maxAlongX_;
  WindowRows window1_, window2_, windowMax_;
  int nextBox_ = 0, nextDifference_ = 0;  // the next row each ring gets
  int xBegin_ = 0, xEnd_ = 0;             // the columns that can hold spots
};

// Band b of the frame's bands of rowsPerBand rows: its spots go to indices and intensities from
// the band's own first pixel on (where they cannot overrun the next band's part), their number to
// counts[b].
struct DetectBands {
  PitchedImage<float> frame;
  SpotDetectorConfig config;
  SpotBorder border;
  int rowsPerBand;
  int* indices;
  float* intensities;
  int* counts;

  void operator()(int b) const {
    const int y0 = b * rowsPerBand, y1 = std::min(frame.height, y0 + rowsPerBand);
    const size_t first = size_t(b) * size_t(rowsPerBand) * size_t(frame.width);
    counts[b] = Band(frame, config, border).Detect(y0, y1, indices + first, intensities + first);
  }
};

}  // namespace pinpoint::detection
