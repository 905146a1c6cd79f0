#include "silm/SilmArguments.h"

#include "core/StringUtil.h"

#include <cstdint>
#include <stdexcept>

namespace pinpoint::silm {

bool HasSpots(int numspots) {
  if (numspots < 0) throw std::invalid_argument(SPrintf("numspots is negative (%d)", numspots));
  return numspots > 0;
}

void RequireArray(const void* data, const char* name, uint64_t count) {
  if (!data && count > 0) throw std::invalid_argument(SPrintf("%s is null", name));
}

const SILM_ASW_Params& RequireEstimatorParams(const SILM_ASW_Params* params) {
  if (!params) throw std::invalid_argument("params is null");
  if (params->roisize < 1)
    throw std::invalid_argument(SPrintf("roisize must be at least 1 (got %d)", params->roisize));
  if (params->numPatterns < 1)
    throw std::invalid_argument(
        SPrintf("numPatterns must be at least 1 (got %d)", params->numPatterns));
  return *params;
}

void RequireFrameCount(int numFrames, int roisize) {
  if (numFrames < 0) throw std::invalid_argument(SPrintf("numFrames is negative (%d)", numFrames));
  // The per-spot code indexes a spot's samples with ints.
  const uint64_t samples = uint64_t(numFrames > 0 ? numFrames : 1) * uint64_t(roisize) * roisize;
  if (samples > uint64_t(INT32_MAX))
    throw std::invalid_argument(SPrintf("%d frames of %d x %d pixels are too many for one spot",
                                        numFrames, roisize, roisize));
}

void RequireStartPatterns(const int* startPatterns, int numspots, int numPatterns,
                          bool belowPatternCount) {
  RequireArray(startPatterns, "startPatterns", uint64_t(numspots));
  for (int s = 0; s < numspots; ++s) {
    const int start = startPatterns[s];
    if (start < 0 || (belowPatternCount && start >= numPatterns))
      throw std::invalid_argument(
          belowPatternCount
              ? SPrintf("startPatterns[%d] = %d is outside [0, %d)", s, start, numPatterns)
              : SPrintf("startPatterns[%d] = %d is negative", s, start));
  }
}

}  // namespace pinpoint::silm
