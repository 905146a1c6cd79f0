/*
 * Pairs localizations with emitters inside one frame. MatchFrame picks one of two routes, which
 * both judge pairs by PairDistance and return an emitter index or -1 per localization. The greedy
 * route sorts the allowed pairs and takes them in turn. The optimal route joins linked points into
 * groups with a union-find, turns each group into a cost matrix for AssignRows, and collects the
 * results in one shared match vector.
 */
#include "evaluation/Matching.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

namespace pinpoint::evaluation {

namespace {

// Lateral distance of an allowed pair, or -1.
double PairDistance(const Point3& a, const Point3& b, const MatchRule& rule) {
  const double dx = double(a.x) - b.x, dy = double(a.y) - b.y;
  const double d = std::sqrt(dx * dx + dy * dy);
  if (!(d <= rule.radius)) return -1;  // NaN positions never match
  // A tolerance of 0 or less skips this test, so z may then even be NaN; otherwise a NaN z rejects
  // the pair.
  if (rule.axialTolerance > 0 && !(std::fabs(double(a.z) - b.z) <= rule.axialTolerance)) return -1;
  return d;
}

std::vector<int> GreedyMatch(const std::vector<Point3>& locs, const std::vector<Point3>& truth,
                             const MatchRule& rule) {
  struct Candidate {
    double distance;
    int loc, truth;
  };
  std::vector<Candidate> candidates;
  for (int i = 0; i < int(locs.size()); ++i)
    for (int j = 0; j < int(truth.size()); ++j) {
      const double d = PairDistance(locs[i], truth[j], rule);
      if (d >= 0) candidates.push_back({d, i, j});
    }
  // Stable, so equal distances keep the order of localization, then emitter index, and the result
  // is reproducible.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
  std::vector<int> match(locs.size(), -1);
  std::vector<char> truthTaken(truth.size(), 0);
  for (const Candidate& c : candidates)
    if (match[c.loc] < 0 && !truthTaken[c.truth]) {
      match[c.loc] = c.truth;
      truthTaken[c.truth] = 1;
    }
  return match;
}

// Minimum-cost assignment of every row to a distinct column (rows <= columns), Hungarian method
// with potentials, O(rows^2 columns). cost is row-major.
std::vector<int> AssignRows(const std::vector<double>& cost, int rows, int columns) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> u(rows + 1, 0), v(columns + 1, 0);
  std::vector<int> rowOfColumn(columns + 1, 0), way(columns + 1, 0);  // 1-based, 0: none
  for (int i = 1; i <= rows; ++i) {
    // Column 0 is virtual: it holds the row being added, so the search starts from it as from any
    // taken column.
    rowOfColumn[0] = i;
    int j0 = 0;
    std::vector<double> minv(columns + 1, inf);
    std::vector<char> used(columns + 1, 0);
    // Grows a tree of taken columns from row i, adding the column with the smallest reduced cost
    // each time, until a free one is reached. Since rows <= columns, a free one exists.
    do {
      used[j0] = 1;
      const int i0 = rowOfColumn[j0];
      double delta = inf;
      int j1 = 0;
      for (int j = 1; j <= columns; ++j)
        if (!used[j]) {
          const double reduced = cost[size_t(i0 - 1) * columns + (j - 1)] - u[i0] - v[j];
          if (reduced < minv[j]) {
            minv[j] = reduced;
            // Remembers the column the search came from, for the walk back below.
            way[j] = j0;
          }
          if (minv[j] < delta) {
            delta = minv[j];
            j1 = j;
          }
        }
      // Shifting the potentials by delta keeps the reduced costs of assigned pairs at zero and the
      // others non-negative. minv drops by the same amount, so it stays valid without being
      // recomputed.
      for (int j = 0; j <= columns; ++j)
        if (used[j]) {
          u[rowOfColumn[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      j0 = j1;
    } while (rowOfColumn[j0] != 0);
    // Walks back to column 0, moving each row on the path one column along. Row i gains a column
    // and no earlier row loses its place.
    do {
      const int j1 = way[j0];
      rowOfColumn[j0] = rowOfColumn[j1];
      j0 = j1;
    } while (j0);
  }
  std::vector<int> columnOfRow(rows, -1);
  for (int j = 1; j <= columns; ++j)
    if (rowOfColumn[j]) columnOfRow[rowOfColumn[j] - 1] = j - 1;
  return columnOfRow;
}

// Exact assignment within one group of competing localizations and emitters. Disallowed pairs
// cost more than all allowed ones together, so the assignment first maximises the number of
// allowed pairs and then minimises their total distance; disallowed pairs in the result are
// dropped.
void OptimalMatchGroup(const std::vector<Point3>& locs, const std::vector<Point3>& truth,
                       const MatchRule& rule, const std::vector<int>& groupLocs,
                       const std::vector<int>& groupTruth, std::vector<int>& match) {
  // AssignRows needs rows <= columns, so the smaller side becomes the rows.
  const bool locsAreRows = groupLocs.size() <= groupTruth.size();
  const std::vector<int>& rowIds = locsAreRows ? groupLocs : groupTruth;
  const std::vector<int>& columnIds = locsAreRows ? groupTruth : groupLocs;
  const int rows = int(rowIds.size()), columns = int(columnIds.size());
  std::vector<double> distance(size_t(rows) * columns);
  double allowedSum = 0;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      const int i = locsAreRows ? rowIds[r] : columnIds[c];
      const int j = locsAreRows ? columnIds[c] : rowIds[r];
      const double d = PairDistance(locs[i], truth[j], rule);
      distance[size_t(r) * columns + c] = d;
      if (d >= 0) allowedSum += d;
    }
  // Exceeds any total of allowed distances, and the 1 keeps it positive when they are all 0.
  // Allowed distances 1, 2 and 4 give 15, so avoiding one disallowed pair outweighs any gain in
  // distance.
  const double forbidden = 2 * allowedSum + 1;
  std::vector<double> cost(distance);
  for (double& c : cost)
    if (c < 0) c = forbidden;
  const std::vector<int> assigned = AssignRows(cost, rows, columns);
  for (int r = 0; r < rows; ++r) {
    const int c = assigned[r];
    if (c < 0 || distance[size_t(r) * columns + c] < 0) continue;
    if (locsAreRows)
      match[rowIds[r]] = columnIds[c];
    else
      match[columnIds[c]] = rowIds[r];
  }
}

// Finds the representative of i's set. Each step points a node at its grandparent, which shortens
// later lookups and is why parent is modified.
int FindRoot(std::vector<int>& parent, int i) {
  while (parent[i] != i) i = parent[i] = parent[parent[i]];
  return i;
}

// Only localizations and emitters linked by chains of allowed pairs compete, so the frame splits
// into independent groups (usually of one or two of each), each solved exactly on its own.
std::vector<int> OptimalMatch(const std::vector<Point3>& locs, const std::vector<Point3>& truth,
                              const MatchRule& rule) {
  const int nl = int(locs.size()), nt = int(truth.size());
  // Both kinds share one index space: localization i is node i, emitter j is node nl + j.
  std::vector<int> parent(size_t(nl + nt));
  std::iota(parent.begin(), parent.end(), 0);
  std::vector<char> linked(size_t(nl + nt), 0);
  for (int i = 0; i < nl; ++i)
    for (int j = 0; j < nt; ++j)
      if (PairDistance(locs[i], truth[j], rule) >= 0) {
        linked[i] = linked[nl + j] = 1;
        parent[FindRoot(parent, i)] = FindRoot(parent, nl + j);
      }
  // Slot g holds the group whose root is node g; slots of other nodes stay empty.
  std::vector<std::vector<int>> groupLocs(size_t(nl + nt)), groupTruth(size_t(nl + nt));
  for (int i = 0; i < nl; ++i)
    if (linked[i]) groupLocs[FindRoot(parent, i)].push_back(i);
  for (int j = 0; j < nt; ++j)
    if (linked[nl + j]) groupTruth[FindRoot(parent, nl + j)].push_back(j);
  std::vector<int> match(locs.size(), -1);
  // Only linked points enter groups, so a group with a localization also has an emitter and
  // testing one side is enough.
  for (size_t g = 0; g < groupLocs.size(); ++g)
    if (!groupLocs[g].empty())
      OptimalMatchGroup(locs, truth, rule, groupLocs[g], groupTruth[g], match);
  return match;
}

}  // namespace

std::vector<int> MatchFrame(const std::vector<Point3>& locs, const std::vector<Point3>& truth,
                            const MatchRule& rule, MatchMethod method) {
  return method == MatchMethod::Greedy ? GreedyMatch(locs, truth, rule)
                                       : OptimalMatch(locs, truth, rule);
}

}  // namespace pinpoint::evaluation
