#pragma once
// The iteration limit of the fitting exports. A fit converges within a few dozen iterations, but a
// noise ROI can cycle between two points until its limit runs out: an unbounded limit would let one
// such ROI hold a call for minutes.

#include <pinpoint/pinpoint.h>

#include <stdexcept>
#include <string>

namespace pinpoint::api {

inline void RequireIterationLimit(int maxIterations) {
  if (maxIterations > PINPOINT_MAX_ITERATIONS)
    throw std::invalid_argument("maxIterations " + std::to_string(maxIterations) +
                                " exceeds the limit of " +
                                std::to_string(PINPOINT_MAX_ITERATIONS));
}

}  // namespace pinpoint::api
