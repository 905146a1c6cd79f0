#pragma once
// Drift of segments by redundant cross-correlation: every segment rendered as a histogram image,
// every pair of segments cross-correlated within +-maxDrift (summed directly over the pairs of
// occupied pixels when that is cheaper than the library's FFTs of the whole field, as it is for
// sparse histograms; the blur the transforms apply is applied as the same kernel), each correlation peak
// located to a fraction of a pixel, and the over-determined pairwise shifts solved robustly
// (analysis/PairwiseShifts.h).

#include "analysis/DriftSegments.h"
#include "analysis/SegmentDrift.h"

namespace pinpoint {

struct CrossCorrelationOptions {
  double pixelSize = 0.2;   // histogram pixel, units of x and y
  double maxDrift = 10;     // largest shift between two segments searched
  double maxResidual = 0;   // pairs with a larger residual are dropped; <= 0: automatic
};

struct CrossCorrelationResult {
  SegmentDrift drift;
  int pairsKept = 0, pairsDropped = 0;
};

// At least two segments. Raises std::invalid_argument when the images would be too large (over
// 2^26 pixels: the pixel is too small for the field) or the options are not positive and finite.
CrossCorrelationResult CrossCorrelationDrift(const DriftPoints& points,
                                             const std::vector<DriftSegment>& segments,
                                             const CrossCorrelationOptions& options);

// The smallest n' >= n whose prime factors are 2, 3, 5 and 7 (sizes FFTs transform fast).
int FftFriendlySize(int n);

}  // namespace pinpoint
