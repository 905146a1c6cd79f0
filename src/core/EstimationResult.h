#pragma once
// The per-spot fit record. Its layout is part of the C interface (EstimationResult4/5 in
// pinpoint.h): callers allocate arrays of results and queues hand them out as raw records.

#include "core/Vector.h"

#include <pinpoint/pinpoint.h>

#include <cstddef>
#include <cstdint>

namespace pinpoint {

template <typename V>
struct EstimationResult {
  V estimate;      // parameters after the last step and its limits
  V initialValue;  // the starting vector
  V crlb;          // Cramer-Rao lower bounds at `estimate`; +inf when Fisher is singular
  int iterations;  // estimator iterations that asked to continue
  int2 roiPosition;  // ROI corner in the frame, {0, 0} without a frame
  float score;       // spot detector value, 0 without a detector
  float logLikelihood;
};

// A fit record followed by how the fit ended (a FitStatus value): 3K + 6 32-bit words, no
// padding. The records of PSF_ComputeMLEResults.
template <typename V>
struct FitResult {
  EstimationResult<V> result;
  int32_t status;
};

namespace detail {
template <typename Cpp, typename C>
constexpr bool SameResultLayout() {
  return sizeof(Cpp) == sizeof(C) && offsetof(Cpp, initialValue) == offsetof(C, initialValue) &&
         offsetof(Cpp, crlb) == offsetof(C, crlb) &&
         offsetof(Cpp, iterations) == offsetof(C, iterations) &&
         offsetof(Cpp, roiPosition) == offsetof(C, roiPosition) &&
         offsetof(Cpp, score) == offsetof(C, score) &&
         offsetof(Cpp, logLikelihood) == offsetof(C, logLikelihood);
}
}  // namespace detail

static_assert(detail::SameResultLayout<EstimationResult<Vector<float, 4>>, ::EstimationResult4>(),
              "EstimationResult<Vector<float,4>> must match the C record");
static_assert(detail::SameResultLayout<EstimationResult<Vector<float, 5>>, ::EstimationResult5>(),
              "EstimationResult<Vector<float,5>> must match the C record");
static_assert(sizeof(FitResult<Vector<float, 3>>) == 4 * (3 * 3 + 6) &&
                  sizeof(FitResult<Vector<float, 5>>) == 4 * (3 * 5 + 6),
              "FitResult is 3K + 6 words without padding");

}  // namespace pinpoint
