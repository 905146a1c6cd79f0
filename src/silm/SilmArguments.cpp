/*
 * Argument checks that build on one another, so their order matters. HasSpots and
 * RequireEstimatorParams establish the counts and sizes that the later checks take as given, and
 * RequireArray has to precede a check that reads the array's elements. They change nothing and
 * stop at the first bad value.
 */
#include "silm/SilmArguments.h"

#include "core/ArgumentChecks.h"
#include "core/StringUtil.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace pinpoint::silm {

bool HasSpots(int numspots) {
  RequireNotNegative(numspots, "numspots");
  return numspots > 0;
}

// Null is accepted when count is 0, as nothing would be accessed.
void RequireArray(const void* data, const char* name, uint64_t count) {
  if (count > 0) RequireNotNull(data, name);
}

const SILM_ASW_Params& RequireEstimatorParams(const SILM_ASW_Params* params) {
  RequireNotNull(params, "params");
  RequireAtLeast(params->roisize, 1, "roisize");
  RequireAtLeast(params->numPatterns, 1, "numPatterns");
  return *params;
}

// Leaves roisize itself to RequireEstimatorParams. Zero frames count as one, so a single ROI must
// still fit the int range.
void RequireFrameCount(int numFrames, int roisize) {
  RequireNotNegative(numFrames, "numFrames");
  // The per-spot code indexes a spot's samples with ints.
  const uint64_t samples = uint64_t(numFrames > 0 ? numFrames : 1) * uint64_t(roisize) * roisize;
  // With roisize 16 a frame has 256 samples: 8388607 frames pass, 8388608 reach 2^31 and throw.
  if (samples > uint64_t(INT32_MAX))
    throw std::invalid_argument(SPrintf("%d frames of %d x %d pixels are too many for one spot",
                                        numFrames, roisize, roisize));
}

void RequireFitSettings(const SILM_ASW_Params& params) {
  RequirePositiveFinite(params.sigma, "params->sigma");
  RequireNonNegativeFinite(params.levMarLambda, "params->levMarLambda");
}

// Reads the records without a null test, so RequireArray must have passed for the same count.
void RequireFiniteModulation(const SILM_Modulation* modulation, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    const SILM_Modulation& m = modulation[i];
    const struct {
      const char* name;
      float value;
    } fields[] = {{"kx", m.kx}, {"ky", m.ky}, {"depth", m.depth}, {"phase", m.phase},
                  {"relint", m.relint}};
    for (const auto& field : fields)
      if (!std::isfinite(field.value))  // the name is formatted only for the message
        RequireFinite(field.value,
                      SPrintf("modulation[%llu].%s", (unsigned long long)i, field.name).c_str());
  }
}

// Needs numspots from HasSpots: a negative one would turn into a huge unsigned count.
void RequireStartPatterns(const int* startPatterns, int numspots, int numPatterns,
                          bool belowPatternCount) {
  RequireArray(startPatterns, "startPatterns", uint64_t(numspots));
  for (int s = 0; s < numspots; ++s) {
    const int start = startPatterns[s];
    // Without belowPatternCount, start 7 of 3 patterns passes, because
    // SILM_Model_XYIBg::ForEachFrame reduces it to pattern 1.
    if (start < 0 || (belowPatternCount && start >= numPatterns))
      throw std::invalid_argument(
          belowPatternCount
              ? SPrintf("startPatterns[%d] = %d is outside [0, %d)", s, start, numPatterns)
              : SPrintf("startPatterns[%d] = %d is negative", s, start));
  }
}

}  // namespace pinpoint::silm
