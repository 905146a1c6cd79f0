#pragma once
// Emitter sites on structures of known geometry (small grids, rings) on a square lattice across
// the frame: the sample of a simulation that shows what a super-resolution image resolves.

#include "simulation/MovieSimulator.h"

#include <pinpoint/sample.h>

#include <vector>

namespace pinpoint::simulation {

// Throws std::invalid_argument naming the field that cannot be used, or when no structure fits.
std::vector<Emitter> StructuredSites(const StructuredSample& sample);

}  // namespace pinpoint::simulation
