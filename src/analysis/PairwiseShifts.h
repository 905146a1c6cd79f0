#pragma once
// Positions of n items from measured pairwise shifts (shift of j relative to i), by least squares
// with item 0 fixed at 0, and again after the pairs that disagree most were dropped.

#include <vector>

namespace pinpoint {

struct PairShift {
  int i, j;      // i < j
  double dx, dy; // measured position of j minus position of i
};

struct PairwiseSolution {
  std::vector<double> x, y;  // position of every item (item 0 at 0)
  int pairsKept = 0, pairsDropped = 0;
};

// pairs must link all n items. After the first solve, pairs whose residual length exceeds
// maxResidual (maxResidual <= 0: 3 times the median residual length) are dropped, largest first,
// unless dropping one would cut an item off the rest; then the system is solved again.
// Raises std::invalid_argument when the pairs do not link every item.
PairwiseSolution SolvePairwiseShifts(int n, const std::vector<PairShift>& pairs, double maxResidual);

}  // namespace pinpoint
