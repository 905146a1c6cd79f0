/*
 * Turns redundant pairwise shifts into one position per item by unweighted least squares, then
 * discards outlying pairs and solves once more. The driver at the end tests connectivity first,
 * ranks the pairs by their residuals in the first solution, and removes them one at a time while
 * the rest still link every item. The helpers share a mask parallel to `pairs`, so the list itself
 * never changes and indices stay valid. Connectivity must hold whenever the system is solved,
 * because the matrix is singular otherwise.
 */
#include "analysis/PairwiseShifts.h"

#include "core/StringUtil.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace pinpoint {

namespace {

// True when the kept pairs connect every item (union-find).
bool Connected(int n, const std::vector<PairShift>& pairs, const std::vector<char>& kept) {
  std::vector<int> parent(n);
  std::iota(parent.begin(), parent.end(), 0);
  // Path halving: each visited item is re-pointed to its grandparent on the way up, which shortens
  // later lookups.
  auto root = [&](int a) {
    while (parent[a] != a) a = parent[a] = parent[parent[a]];
    return a;
  };
  int components = n;
  for (size_t p = 0; p < pairs.size(); ++p) {
    if (!kept[p]) continue;
    const int a = root(pairs[p].i), b = root(pairs[p].j);
    // Only a pair that joins two separate groups lowers the count: for n = 3, the pairs (0,1) and
    // (1,2) take it from 3 to 2 to 1, and a further (0,2) changes nothing. With n = 0 the count is
    // 0, so the result is false.
    if (a != b) parent[a] = b, --components;
  }
  return components == 1;
}

// Least squares over the kept pairs, item 0 fixed: the normal equations (the graph Laplacian
// without item 0's row and column) by Cholesky decomposition, for x and y at once.
void Solve(int n, const std::vector<PairShift>& pairs, const std::vector<char>& kept,
           PairwiseSolution& out) {
  const int m = n - 1;
  std::vector<double> a(size_t(m) * m, 0.0), bx(m, 0.0), by(m, 0.0);
  auto at = [&](int r, int c) -> double& { return a[size_t(r) * m + c]; };
  for (size_t p = 0; p < pairs.size(); ++p) {
    if (!kept[p]) continue;
    const int i = pairs[p].i - 1, j = pairs[p].j - 1;  // -1: item 0, fixed
    // Each pair states x[j] - x[i] = dx, so dx enters with a minus at i and a plus at j. With n =
    // 2 and the single pair (0,1), dx = 3, item 0 has no row, the matrix is [1], bx is [3], and
    // item 1 lands at 3.
    if (i >= 0) at(i, i) += 1, bx[i] -= pairs[p].dx, by[i] -= pairs[p].dy;
    if (j >= 0) at(j, j) += 1, bx[j] += pairs[p].dx, by[j] += pairs[p].dy;
    if (i >= 0 && j >= 0) at(i, j) -= 1, at(j, i) -= 1;
  }
  for (int c = 0; c < m; ++c) {  // a = L L^T, in place (lower triangle)
    for (int k = 0; k < c; ++k) at(c, c) -= at(c, k) * at(c, k);
    // The pivot is positive as long as the kept pairs connect all items; a group cut off from item
    // 0 would bring it to zero and spoil the divisions below.
    at(c, c) = std::sqrt(at(c, c));
    for (int r = c + 1; r < m; ++r) {
      for (int k = 0; k < c; ++k) at(r, c) -= at(r, k) * at(c, k);
      at(r, c) /= at(c, c);
    }
  }
  for (std::vector<double>* b : {&bx, &by}) {
    std::vector<double>& v = *b;
    for (int r = 0; r < m; ++r) {
      for (int k = 0; k < r; ++k) v[r] -= at(r, k) * v[k];
      v[r] /= at(r, r);
    }
    // Backward pass with the transpose of L: at(k, r) has its indices swapped because only the
    // lower triangle holds the factor.
    for (int r = m - 1; r >= 0; --r) {
      for (int k = r + 1; k < m; ++k) v[r] -= at(k, r) * v[k];
      v[r] /= at(r, r);
    }
  }
  out.x.assign(n, 0.0);
  out.y.assign(n, 0.0);
  std::copy(bx.begin(), bx.end(), out.x.begin() + 1);
  std::copy(by.begin(), by.end(), out.y.begin() + 1);
}

double Residual(const PairShift& p, const PairwiseSolution& s) {
  return std::hypot(s.x[p.j] - s.x[p.i] - p.dx, s.y[p.j] - s.y[p.i] - p.dy);
}

}  // namespace

PairwiseSolution SolvePairwiseShifts(int n, const std::vector<PairShift>& pairs, double maxResidual) {
  std::vector<char> kept(pairs.size(), 1);
  if (!Connected(n, pairs, kept))
    throw std::invalid_argument(SPrintf("the %d segment pairs do not link all %d segments",
                                        int(pairs.size()), n));
  PairwiseSolution solution;
  Solve(n, pairs, kept, solution);
  std::vector<double> residual(pairs.size());
  for (size_t p = 0; p < pairs.size(); ++p) residual[p] = Residual(pairs[p], solution);
  double threshold = maxResidual;
  // Written as a negation so that a NaN maxResidual also selects the median rule. The selection
  // reorders its input, hence the copy: residual must stay aligned with pairs. An even count takes
  // the upper middle value: 1, 2, 3, 10 gives 3, so the threshold is 9 and only the 10 exceeds it.
  if (!(threshold > 0) && !residual.empty()) {
    std::vector<double> sorted = residual;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    threshold = 3 * sorted[sorted.size() / 2];
  }
  std::vector<size_t> order(pairs.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return residual[a] > residual[b]; });
  for (size_t p : order) {
    // The order is descending, so no later pair can exceed the threshold either.
    if (!(residual[p] > threshold)) break;
    // Drop on trial, and restore the pair if it was the last link between two groups. Residuals
    // are not recomputed between drops; they all refer to the first solution.
    kept[p] = 0;
    if (Connected(n, pairs, kept)) ++solution.pairsDropped;
    else kept[p] = 1;
  }
  // Solve replaces only x and y, so the drop count survives the second call.
  if (solution.pairsDropped > 0) Solve(n, pairs, kept, solution);
  solution.pairsKept = int(pairs.size()) - solution.pairsDropped;
  return solution;
}

}  // namespace pinpoint
