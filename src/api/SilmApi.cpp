// Exported structured-illumination functions: argument conversion to the C++ batch functions,
// each body guarded. The C records and float arrays have the layouts of the C++ vector and result
// types; the C++ functions check the arguments.

#include "api/Buffers.h"
#include "api/Guard.h"
#include "api/IterationLimit.h"
#include "silm/SilmBatch.h"
#include "silm/SilmOnOff.h"

#include <pinpoint/pinpoint.h>

namespace {

using pinpoint::int2;
using pinpoint::api::Vectors;

// Adapts flat C arrays to the vector and record types of the structured-illumination batch
// functions, for fitting, Fisher matrices, background matrices and on/off probabilities. The
// arrays are reinterpreted in place rather than copied, so results land directly in the caller's
// memory. Corner positions, for example, are read as pairs: the ints 5, 7, 20, 9 become the
// corners (5, 7) and (20, 9).
const int2* Corners(const int* p) { return reinterpret_cast<const int2*>(p); }

}  // namespace

extern "C" {

void SILM_ASW_ComputeMLE(const float* imageData, const SILM_Modulation* modulation,
                         EstimationResult4* results, int numspots, int numFrames,
                         const int* startPatterns, const SILM_ASW_Params* params,
                         const float* initialValues, const int* roipos, int cuda,
                         float* optimizerTrace, int traceBufLen) {
  pinpoint::api::Guarded("SILM_ASW_ComputeMLE", [&] {
    // The limit is read through params, so a null pointer has to skip this check; it then reaches
    // SilmComputeMLE unchanged.
    if (params) pinpoint::api::RequireIterationLimit(params->maxIterations);
    // Results are written through a cast pointer, so EstimationResult4 and SILMResult must keep
    // the same size and field order; changing one alone would corrupt what the caller reads.
    pinpoint::SilmComputeMLE(imageData, modulation,
                             reinterpret_cast<pinpoint::SILMResult*>(results), numspots, numFrames,
                             startPatterns, params, Vectors<4>(initialValues), Corners(roipos),
                             (cuda & 1) != 0, Vectors<4>(optimizerTrace), traceBufLen);
  });
}

void SILM_ASW_ComputeFisherMatrix(float* expectedImages, float* fisher,
                                  const SILM_Modulation* modulation, const float* theta,
                                  int numspots, int numFrames, const int* startPatterns,
                                  const SILM_ASW_Params* params) {
  pinpoint::api::Guarded("SILM_ASW_ComputeFisherMatrix", [&] {
    // theta is read as groups of four floats, like the initial values of the fit. The closing
    // false is fixed, as this function offers its caller no such choice.
    pinpoint::SilmFisherMatrix(expectedImages, fisher, modulation, Vectors<4>(theta), numspots,
                               numFrames, startPatterns, params, false);
  });
}

void SILM_ASW_ComputeBackgroundMatrix(float* dst, int numPatterns, int width, int height,
                                      float sigma, float k, float depth, const float* phases) {
  pinpoint::api::Guarded("SILM_ASW_ComputeBackgroundMatrix", [&] {
    pinpoint::SilmBackgroundMatrix(dst, numPatterns, width, height, sigma, k, depth, phases, false);
  });
}

void SILM_ASW_ComputeOnOffProb(const float* images, const SILM_Modulation* modulation,
                               const float* gaussFits, float* IBg, float* probOnOff,
                               float* crlbVariance, float* expectedIntensities,
                               const SILM_ASW_Params* params, int numFrames, int numspots,
                               const int* startPatterns, const int* roipos, bool cuda) {
  pinpoint::api::Guarded("SILM_ASW_ComputeOnOffProb", [&] {
    // Fits are grouped by four floats, while IBg, probOnOff and crlbVariance are grouped by two.
    // expectedIntensities stays a plain float array.
    pinpoint::SilmComputeOnOffProb(images, modulation, Vectors<4>(gaussFits), Vectors<2>(IBg),
                                   Vectors<2>(probOnOff), Vectors<2>(crlbVariance),
                                   expectedIntensities, params, numFrames, numspots, startPatterns,
                                   Corners(roipos), cuda);
  });
}

}  // extern "C"
