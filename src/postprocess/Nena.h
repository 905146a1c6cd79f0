#pragma once
// NeNA: the localization precision of a table from the distances between localizations of one
// emitter in adjacent frames.
//
// Each localization in frame f takes the nearest localization of frame f + 1 within the search
// radius. Two localizations of one emitter, each with per-axis standard deviation s, differ by a
// 2D Gaussian vector of per-axis deviation sqrt(2) s, so their distance d has the Rayleigh density
//     p_pair(d) = d / (2 s^2) exp(-d^2 / (4 s^2)).
// A neighbour that belongs to another emitter lies at a distance with density proportional to d
// (uniform density around the localization, at distances small against the emitters' spacing).
// The normalised histogram of the distances, h(d) (per pixel of distance), is fitted by least
// squares with
//     h(d) = A p_pair(d) + B d,    A, B >= 0,
// A and B linear at each s, s searched on a log grid and refined by golden section. s is the NeNA
// precision, in the table's pixels.

#include <pinpoint/localizer.h>

#include <vector>

namespace pinpoint::postprocess {

struct NenaRule {
  float searchRadius = 0;  // pixels; 0: 8 x the median larger lateral CRLB
  int bins = 0;            // 0: pairs / 50, within [20, 200]
};

struct NenaFit {
  float precision = 0;      // s, pixels
  float pairFraction = 0;   // A: the share of the distances in the pair term
  float backgroundSlope = 0;
  float searchRadius = 0;   // as used
  int pairs = 0;
  std::vector<float> histogram;  // h at the bins (width searchRadius / bins)
  std::vector<float> model;      // the fit at the bin centres
};

// The fewest distances a fit takes.
constexpr int kNenaMinPairs = 20;

// Throws std::invalid_argument for rows with a negative frame or non-finite position, a negative
// or non-finite search radius or a negative bin count, lateral CRLBs that are not positive and
// finite (radius 0 only), or fewer than kNenaMinPairs distances.
NenaFit EstimateNena(const LocalizationRow* rows, int numRows, const NenaRule& rule);

}  // namespace pinpoint::postprocess
