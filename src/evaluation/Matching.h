#pragma once
// Pairing of localizations with true emitters within one frame. A pair is allowed when the lateral
// distance is at most `radius` (and, with an axial tolerance, |dz| at most that tolerance); every
// localization and every emitter is in at most one pair.
//
//   Optimal: the largest number of pairs, and among those the smallest total lateral distance
//            (the assignment problem, solved exactly by the Hungarian method).
//   Greedy:  allowed pairs taken in order of increasing distance, each while both ends are free.
//
// The two agree whenever the allowed pairs do not compete; where they do, greedy can take a close
// pair that leaves two others unmatched, and optimal never does.

#include <vector>

namespace pinpoint::evaluation {

enum class MatchMethod { Optimal = 0, Greedy = 1 };

struct Point3 {
  float x, y, z;
};

struct MatchRule {
  float radius;          // lateral, pixels
  float axialTolerance;  // <= 0: z is not compared
};

// match[i] = index into `truth` of localization i's partner, or -1.
std::vector<int> MatchFrame(const std::vector<Point3>& locs, const std::vector<Point3>& truth,
                            const MatchRule& rule, MatchMethod method);

}  // namespace pinpoint::evaluation
