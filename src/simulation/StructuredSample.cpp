/*
 * Lays copies of one structure on a lattice that is centred in the frame and returns all their
 * sites in pixels at z = 0. The structure is first built in nm around the origin, its extent then
 * decides which lattice centres fit inside the border, and each centre receives a full copy.
 */
#include "simulation/StructuredSample.h"

#include "core/ArgumentChecks.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace pinpoint::simulation {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// Only the fields of the chosen structure are checked, so the other structure's fields may hold
// anything.
void Check(const StructuredSample& s) {
  RequireInRange(s.structure, SampleStructure_Grid, SampleStructure_Rings, "structure");
  RequireAtLeast(s.width, 1, "width");
  RequireAtLeast(s.height, 1, "height");
  RequirePositiveFinite(s.pixelSizeNm, "pixelSizeNm");
  RequirePositiveFinite(s.structureSpacingNm, "structureSpacingNm");
  RequireNonNegativeFinite(s.border, "border");
  if (s.structure == SampleStructure_Grid) {
    RequirePositiveFinite(s.siteSpacingNm, "siteSpacingNm");
    RequireInRange(s.sitesX, 1, 1000, "sitesX");
    RequireInRange(s.sitesY, 1, 1000, "sitesY");
  } else {
    RequirePositiveFinite(s.radiusNm, "radiusNm");
    RequireInRange(s.sitesPerRing, 1, 10000, "sitesPerRing");
  }
}

// The sites of one structure around its centre, in nm.
std::vector<Emitter> StructureShape(const StructuredSample& s) {
  std::vector<Emitter> shape;
  if (s.structure == SampleStructure_Grid) {
    // Subtracting half the index range centres the grid: 3 sites at 20 nm lie at -20, 0 and 20,
    // and 4 sites at -30, -10, 10 and 30.
    for (int row = 0; row < s.sitesY; ++row)
      for (int column = 0; column < s.sitesX; ++column)
        shape.push_back({float((column - 0.5 * (s.sitesX - 1)) * s.siteSpacingNm),
                         float((row - 0.5 * (s.sitesY - 1)) * s.siteSpacingNm), 0.0f});
  } else {
    // k stops short of a full turn, so the first site is not repeated: 8 sites stand 45 degrees
    // apart, starting on the x axis.
    for (int k = 0; k < s.sitesPerRing; ++k) {
      const double angle = kTwoPi * k / s.sitesPerRing;
      shape.push_back({float(s.radiusNm * std::cos(angle)), float(s.radiusNm * std::sin(angle)), 0.0f});
    }
  }
  return shape;
}

// Centres of the lattice along one axis (pixels): as many as fit between the borders with the
// structure's half extent, the whole row centred in the frame.
std::vector<double> LatticeCentres(int size, double border, double halfExtent, double step) {
  // For size 100, border 5, half extent 2 and step 10, the range is 7 to 92. It holds floor(85 /
  // 10) + 1 = 9 centres, and the spare 5 pixels are split evenly, giving 9.5 to 89.5.
  const double first = border + halfExtent, last = size - 1 - border - halfExtent;
  std::vector<double> centres;
  if (last < first) return centres;
  const int n = int(std::floor((last - first) / step)) + 1;
  const double offset = first + 0.5 * ((last - first) - (n - 1) * step);
  for (int i = 0; i < n; ++i) centres.push_back(offset + i * step);
  return centres;
}

}  // namespace

std::vector<Emitter> StructuredSites(const StructuredSample& s) {
  Check(s);
  const std::vector<Emitter> shape = StructureShape(s);
  double halfX = 0, halfY = 0;  // pixels
  // The extent is measured from the sites, each axis by itself: a ring of 3 sites reaches its full
  // radius in x but only about 0.87 of it in y.
  for (const Emitter& site : shape) {
    halfX = std::max(halfX, std::abs(double(site.x)) / s.pixelSizeNm);
    halfY = std::max(halfY, std::abs(double(site.y)) / s.pixelSizeNm);
  }
  const double step = double(s.structureSpacingNm) / s.pixelSizeNm;
  const std::vector<double> xs = LatticeCentres(s.width, s.border, halfX, step);
  const std::vector<double> ys = LatticeCentres(s.height, s.border, halfY, step);
  if (xs.empty() || ys.empty())
    throw std::invalid_argument(SPrintf("no structure fits in a %d x %d frame with a border of %g pixels",
                                        s.width, s.height, s.border));
  // Multiplying as doubles keeps the check itself from overflowing.
  if (double(xs.size()) * double(ys.size()) * double(shape.size()) > double(INT32_MAX))
    throw std::invalid_argument("the sample would have more than 2^31 sites");
  std::vector<Emitter> sites;
  sites.reserve(xs.size() * ys.size() * shape.size());
  // The sites of one structure stay together, so structure m starts at m * shape.size(), counted
  // along x first.
  for (double cy : ys)
    for (double cx : xs)
      for (const Emitter& site : shape)
        sites.push_back({float(cx + site.x / s.pixelSizeNm), float(cy + site.y / s.pixelSizeNm), 0.0f});
  return sites;
}

}  // namespace pinpoint::simulation
