/*
 * Validates the inputs, then takes the score as 100 minus the length of a two-part error vector.
 */
#include "evaluation/Efficiency.h"

#include "core/ArgumentChecks.h"
#include "core/StringUtil.h"

#include <cmath>
#include <stdexcept>

namespace pinpoint::evaluation {

float Efficiency(float jaccard, float rmseNm, float alphaPerNm) {
  // Negated so that NaN is rejected too.
  if (!(jaccard >= 0 && jaccard <= 1))
    throw std::invalid_argument(SPrintf("jaccard must be in [0, 1], got %g", jaccard));
  RequireNonNegativeFinite(rmseNm, "rmse");
  RequireNonNegativeFinite(alphaPerNm, "alpha");
  // With jaccard 0.7, RMSE 40 and alpha 1: missed 30, spread 40, result about 50.
  const double missed = 100 - 100 * double(jaccard), spread = double(alphaPerNm) * rmseNm;
  return float(100 - std::sqrt(missed * missed + spread * spread));
}

}  // namespace pinpoint::evaluation
