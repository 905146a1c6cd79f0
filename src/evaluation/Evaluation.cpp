/*
 * Scores localizations against true spots. The settings and arrays are checked first, then both
 * lists are grouped by frame, and each frame with entries on both sides goes to MatchFrame, whose
 * frame-local pairs are translated back to indices into the caller's arrays. Sums over the matched
 * pairs then give the counts, ratios, RMSE and bound figures. The optional output arrays are
 * written last, so a throw leaves them untouched.
 */
#include "evaluation/Evaluation.h"

#include "evaluation/Matching.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace pinpoint::evaluation {

namespace {

void CheckSettings(const GroundTruthMatchSettings& s) {
  // The negated comparison refuses NaN as well; infinity passes it and needs its own test.
  if (!(s.radius > 0) || !std::isfinite(s.radius))
    throw std::invalid_argument("match radius must be positive and finite, got " +
                                std::to_string(s.radius));
  // Zero is accepted and switches the axial comparison off in PairDistance.
  if (!(s.axialTolerance >= 0) || std::isinf(s.axialTolerance))
    throw std::invalid_argument("axial tolerance must be finite and not negative, got " +
                                std::to_string(s.axialTolerance));
  if (s.method != GROUND_TRUTH_MATCH_OPTIMAL && s.method != GROUND_TRUTH_MATCH_GREEDY)
    throw std::invalid_argument("unknown match method " + std::to_string(s.method));
}

// Indices of each frame's entries.
template <typename Record>
std::map<int, std::vector<int>> ByFrame(const Record* records, int count) {
  std::map<int, std::vector<int>> frames;
  // Indices within a frame stay in input order, which later decides ties between equal distances
  // in the greedy method.
  for (int i = 0; i < count; ++i) frames[records[i].frame].push_back(i);
  return frames;
}

// Running sums over the matched pairs, in double so that adding many small squares loses little
// precision. A NaN z or bound in one matched pair makes the figures built on it NaN.
struct Sums {
  double dx2 = 0, dy2 = 0, dz2 = 0;
  double crlbX = 0, crlbY = 0, crlbZ = 0, crlbX2 = 0, crlbY2 = 0, crlbZ2 = 0;

  void Add(const GroundTruthLocalization& l, const GroundTruthSpot& t) {
    const double dx = double(l.x) - t.x, dy = double(l.y) - t.y, dz = double(l.z) - t.z;
    dx2 += dx * dx;
    dy2 += dy * dy;
    dz2 += dz * dz;
    crlbX += l.crlbX;
    crlbY += l.crlbY;
    crlbZ += l.crlbZ;
    crlbX2 += double(l.crlbX) * l.crlbX;
    crlbY2 += double(l.crlbY) * l.crlbY;
    crlbZ2 += double(l.crlbZ) * l.crlbZ;
  }
};

float Ratio(double a, double b) { return b > 0 ? float(a / b) : 0.0f; }

}  // namespace

GroundTruthReport EvaluateLocalizations(const GroundTruthLocalization* locs, int numLocs,
                                        const GroundTruthSpot* truth, int numTruth,
                                        const GroundTruthMatchSettings& settings,
                                        int32_t* locMatch, int32_t* truthMatch) {
  CheckSettings(settings);
  if (numLocs < 0 || numTruth < 0)
    throw std::invalid_argument("negative count: " + std::to_string(numLocs) + " localizations, " +
                                std::to_string(numTruth) + " truth records");
  if ((!locs && numLocs > 0) || (!truth && numTruth > 0))
    throw std::invalid_argument(!locs && numLocs > 0 ? "localizations array is null"
                                                     : "truth array is null");
  const MatchRule rule{settings.radius, settings.axialTolerance};
  const MatchMethod method = MatchMethod(settings.method);

  // Partners are indices into the full arrays. Entries whose frame is absent on the other side
  // simply keep -1 and count as false positives or false negatives.
  std::vector<int> locPartner(size_t(numLocs), -1), truthPartner(size_t(numTruth), -1);
  const std::map<int, std::vector<int>> truthFrames = ByFrame(truth, numTruth);
  for (const auto& [frame, locIndices] : ByFrame(locs, numLocs)) {
    const auto found = truthFrames.find(frame);
    if (found == truthFrames.end()) continue;
    const std::vector<int>& truthIndices = found->second;
    std::vector<Point3> a, b;
    for (int i : locIndices) a.push_back({locs[i].x, locs[i].y, locs[i].z});
    for (int j : truthIndices) b.push_back({truth[j].x, truth[j].y, truth[j].z});
    const std::vector<int> match = MatchFrame(a, b, rule, method);
    for (size_t k = 0; k < match.size(); ++k)
      if (match[k] >= 0) {
        // match is indexed by position within the frame, hence the double lookup: with locIndices
        // {4, 9} and truthIndices {2, 7}, match[1] = 0 pairs localization 9 with truth 2.
        locPartner[locIndices[k]] = truthIndices[match[k]];
        truthPartner[truthIndices[match[k]]] = locIndices[k];
      }
  }

  Sums sums;
  int matched = 0;
  for (int i = 0; i < numLocs; ++i)
    if (locPartner[i] >= 0) {
      sums.Add(locs[i], truth[locPartner[i]]);
      ++matched;
    }

  GroundTruthReport r{};
  r.numLocalizations = numLocs;
  r.numTruth = numTruth;
  r.truePositives = matched;
  r.falsePositives = numLocs - matched;
  r.falseNegatives = numTruth - matched;
  r.recall = Ratio(matched, numTruth);
  r.precision = Ratio(matched, numLocs);
  // A matched pair counts once in the union: 10 localizations, 8 truths and 6 matches give 6 / 12
  // = 0.5. Adding in double avoids int overflow.
  r.jaccard = Ratio(matched, double(numLocs) + numTruth - matched);
  // Without matches the sums are 0, and dividing them by NaN turns every mean and RMSE below into
  // NaN.
  const double n = matched > 0 ? matched : std::numeric_limits<double>::quiet_NaN();
  r.rmseX = float(std::sqrt(sums.dx2 / n));
  r.rmseY = float(std::sqrt(sums.dy2 / n));
  r.rmseLateral = float(std::sqrt((sums.dx2 + sums.dy2) / n));
  r.rmseAxial = float(std::sqrt(sums.dz2 / n));
  r.meanCrlbX = float(sums.crlbX / n);
  r.meanCrlbY = float(sums.crlbY / n);
  r.meanCrlbZ = float(sums.crlbZ / n);
  r.crlbLateral = float(std::sqrt((sums.crlbX2 + sums.crlbY2) / n));
  r.crlbAxial = float(std::sqrt(sums.crlbZ2 / n));
  if (locMatch) std::copy(locPartner.begin(), locPartner.end(), locMatch);
  if (truthMatch) std::copy(truthPartner.begin(), truthPartner.end(), truthMatch);
  return r;
}

}  // namespace pinpoint::evaluation
