#pragma once
// Localizations against the ground truth of a simulated movie, frame by frame (Matching.h):
//   recall    = TP / truth,  precision = TP / localizations,  Jaccard = TP / (TP + FP + FN)
//   rmseLateral = sqrt(mean(dx^2 + dy^2)) over the matched pairs, rmseX, rmseY, rmseAxial alike
//   meanCrlbX/Y/Z = the arithmetic means of the matched localizations' bounds, and
//   crlbLateral = sqrt(mean(crlbX^2 + crlbY^2)), crlbAxial = sqrt(mean(crlbZ^2)): the RMSE an
//   unbiased estimator at the bound would reach on these pairs, the figure to hold the RMSE
//   against.
// Ratios of an empty set are 0; RMSE and bounds without matches are NaN.

#include <pinpoint/pinpoint.h>

#include <cstdint>

namespace pinpoint::evaluation {

// locMatch (numLocs) and truthMatch (numTruth), when not null, receive the partner index or -1.
// Throws std::invalid_argument for a radius that is not positive and finite, a negative or NaN
// axial tolerance, an unknown method or missing arrays.
GroundTruthReport EvaluateLocalizations(const GroundTruthLocalization* locs, int numLocs,
                                        const GroundTruthSpot* truth, int numTruth,
                                        const GroundTruthMatchSettings& settings,
                                        int32_t* locMatch, int32_t* truthMatch);

}  // namespace pinpoint::evaluation
