// Spot detection as row loops (see RowDetection.h).

#include "detect/RowDetection.h"

#include "core/HostTarget.h"
#include "core/WorkerPool.h"
#include "detect/RowDetectionBand.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace pinpoint::detection {
namespace {

// Below this many rows per band the window rows that bands recompute cost more than the extra
// thread gains.
constexpr int kMinBandRows = 48;

}  // namespace

int DetectInRows(const PitchedImage<float>& frame, const SpotDetectorConfig& config,
                 SpotBorder border, int* indices, float* intensities) {
  return DetectInRows(
      frame, config, border, indices, intensities,
      std::max(1, std::min(pinpoint::detail::PoolConcurrency(), frame.height / kMinBandRows)));
}

int DetectInRows(const PitchedImage<float>& frame, const SpotDetectorConfig& config,
                 SpotBorder border, int* indices, float* intensities, int bands) {
  bands = std::max(bands, 1);
  const int rowsPerBand = (frame.height + bands - 1) / bands;
  bands = (frame.height + rowsPerBand - 1) / rowsPerBand;  // none starts below the frame
  // Band b writes from its own first pixel on, where it cannot overrun the next band's part.
  auto firstPixel = [&](int band) {
    return size_t(band) * size_t(rowsPerBand) * size_t(frame.width);
  };
  std::vector<int> counts(size_t(bands), 0);
  RunHostItems(bands, DetectBands{frame, config, border, rowsPerBand, indices, intensities,
                                  counts.data()});
  // The bands' lists, in band order, to the front.
  int total = 0;
  for (int b = 0; b < bands; ++b) {
    const size_t from = firstPixel(b), n = size_t(counts[size_t(b)]);
    if (from != size_t(total) && n > 0) {
      std::memmove(indices + total, indices + from, n * sizeof(int));
      std::memmove(intensities + total, intensities + from, n * sizeof(float));
    }
    total += int(n);
  }
  return total;
}

}  // namespace pinpoint::detection
