#include "postprocess/Nena.h"

#include "core/ArgumentChecks.h"
#include "core/HostDispatch.h"
#include "core/StringUtil.h"
#include "postprocess/FrameOrder.h"
#include "postprocess/NeighborGrid.h"
#include "postprocess/TableChecks.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace pinpoint::postprocess {
namespace {

double PairDensity(double d, double s) { return d / (2 * s * s) * std::exp(-d * d / (4 * s * s)); }

// Distances from each localization to the nearest one of the next frame within the radius, in
// runs of frames side by side (their order does not matter to the histogram).
std::vector<std::vector<float>> NextFrameDistances(const FrameOrder& table, float radius) {
  const size_t groups = table.groupStart.size() - 1;
  std::vector<size_t> runStart;  // first frame group of each run, then the group count
  for (size_t g = 0; g < groups; ++g)
    if (runStart.empty() || table.groupStart[g] - table.groupStart[runStart.back()] >= kBlockRows)
      runStart.push_back(g);
  runStart.push_back(groups);
  const size_t runs = runStart.size() - 1;
  std::vector<std::vector<float>> distances(runs);
  detail::HostParallelFor(int(runs), [&](size_t k) {
    std::vector<float> nx, ny;
    CellSortedPoints next;
    for (size_t g = runStart[k]; g < runStart[k + 1] && g + 1 < groups; ++g) {
      const int32_t a = table.groupStart[g], b = table.groupStart[g + 1], c = table.groupStart[g + 2];
      if (table.At(b).frame != table.At(a).frame + 1) continue;
      nx.clear(), ny.clear();
      for (int32_t i = b; i < c; ++i) nx.push_back(table.At(i).x), ny.push_back(table.At(i).y);
      next.Build(nx.data(), ny.data(), c - b, radius);
      for (int32_t i = a; i < b; ++i) {
        float best = -1;
        next.ForEachWithin(table.At(i).x, table.At(i).y, radius, [&](int32_t, float d2) {
          if (best < 0 || d2 < best) best = d2;
        });
        if (best >= 0) distances[k].push_back(std::sqrt(best));
      }
    }
  });
  return distances;
}

struct LinearFit {
  double a = 0, b = 0, residual = 0;
};

// A, B >= 0 minimising sum (h - A p(d; s) - B d)^2 at the bin centres, for fixed s.
LinearFit FitAmplitudes(const std::vector<float>& h, double width, double s) {
  double pp = 0, pd = 0, dd = 0, hp = 0, hd = 0, hh = 0;
  for (size_t k = 0; k < h.size(); ++k) {
    const double d = (k + 0.5) * width, p = PairDensity(d, s);
    pp += p * p, pd += p * d, dd += d * d, hp += h[k] * p, hd += h[k] * d, hh += double(h[k]) * h[k];
  }
  auto residual = [&](double a, double b) {
    return hh - 2 * a * hp - 2 * b * hd + a * a * pp + 2 * a * b * pd + b * b * dd;
  };
  LinearFit best{0, 0, hh};
  const double det = pp * dd - pd * pd;
  if (det > 0) {
    const double a = (hp * dd - hd * pd) / det, b = (hd * pp - hp * pd) / det;
    if (a >= 0 && b >= 0) return {a, b, residual(a, b)};
  }
  // The optimum lies on a bound: one of the two terms alone.
  if (pp > 0 && hp > 0 && residual(hp / pp, 0) < best.residual) best = {hp / pp, 0, residual(hp / pp, 0)};
  if (dd > 0 && hd > 0 && residual(0, hd / dd) < best.residual) best = {0, hd / dd, residual(0, hd / dd)};
  return best;
}

float MedianLateralPrecision(const LocalizationRow* rows, int numRows) {
  std::vector<float> p(static_cast<size_t>(numRows));
  for (int i = 0; i < numRows; ++i) p[size_t(i)] = std::max(rows[i].crlbX, rows[i].crlbY);
  std::nth_element(p.begin(), p.begin() + numRows / 2, p.end());
  return p[size_t(numRows / 2)];
}

}  // namespace

NenaFit EstimateNena(const LocalizationRow* rows, int numRows, const NenaRule& rule) {
  RequireNonNegativeFinite(rule.searchRadius, "searchRadius");
  RequireNotNegative(rule.bins, "bins");
  RequireRows(rows, numRows, 2, "NeNA");
  // The rows are checked as they are put in frame order (the precision only where it sets the radius).
  const FrameOrder table(rows, numRows, rule.searchRadius == 0);
  NenaFit fit;
  fit.searchRadius = rule.searchRadius;
  if (fit.searchRadius == 0) {
    fit.searchRadius = 8 * MedianLateralPrecision(rows, numRows);
  }
  const std::vector<std::vector<float>> distances = NextFrameDistances(table, fit.searchRadius);
  fit.pairs = 0;
  for (const auto& run : distances) fit.pairs += int(run.size());
  if (fit.pairs < kNenaMinPairs)
    throw std::invalid_argument(SPrintf(
        "NeNA needs at least %d localizations with a neighbour in the next frame within %g px, "
        "the table has %d", kNenaMinPairs, fit.searchRadius, fit.pairs));

  const int bins = rule.bins > 0 ? rule.bins : std::clamp(fit.pairs / 50, 20, 200);
  const double width = double(fit.searchRadius) / bins;
  fit.histogram.assign(size_t(bins), 0.0f);
  for (const auto& run : distances)
    for (float d : run) fit.histogram[std::min(size_t(d / width), size_t(bins - 1))] += 1;
  for (float& h : fit.histogram) h = float(h / (fit.pairs * width));

  // s from a bin width / 4 to the search radius: a log grid, then golden section around its best.
  const double lo = width / 4, hi = fit.searchRadius;
  const int grid = 64;
  auto sAt = [&](int i) { return lo * std::pow(hi / lo, double(i) / (grid - 1)); };
  int bestIndex = 0;
  for (int i = 1; i < grid; ++i)
    if (FitAmplitudes(fit.histogram, width, sAt(i)).residual <
        FitAmplitudes(fit.histogram, width, sAt(bestIndex)).residual)
      bestIndex = i;
  double a = sAt(std::max(0, bestIndex - 1)), b = sAt(std::min(grid - 1, bestIndex + 1));
  const double ratio = (std::sqrt(5.0) - 1) / 2;
  for (int step = 0; step < 60; ++step) {
    const double c = b - ratio * (b - a), d = a + ratio * (b - a);
    if (FitAmplitudes(fit.histogram, width, c).residual < FitAmplitudes(fit.histogram, width, d).residual)
      b = d;
    else
      a = c;
  }
  const double s = (a + b) / 2;
  const LinearFit amplitudes = FitAmplitudes(fit.histogram, width, s);
  fit.precision = float(s);
  fit.pairFraction = float(amplitudes.a);
  fit.backgroundSlope = float(amplitudes.b);
  fit.model.resize(size_t(bins));
  for (int k = 0; k < bins; ++k) {
    const double d = (k + 0.5) * width;
    fit.model[size_t(k)] = float(amplitudes.a * PairDensity(d, s) + amplitudes.b * d);
  }
  return fit;
}

}  // namespace pinpoint::postprocess
