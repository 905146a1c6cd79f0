#pragma once
// The structured-illumination batch functions: fits and Fisher matrices of spots recorded as frame
// series under shifted sinusoidal patterns (SilmModel.h), and the per-pattern images of a
// modulated background. The per-spot (per-row) work runs through Kernel1D on host threads or,
// with `cuda`, on the device with the arrays copied in and out.
//
// Per spot s: frames numFrames x roisize^2 floats (SilmModel.h for the layout), numPatterns
// modulation records (the patterns as seen by this spot), a start pattern (>= 0) and an ROI corner
// in the frame. Parameter vectors are (x, y, I, bg), bg summed over one cycle of patterns.
//
// Every function checks its arguments first (SilmArguments.h) and throws std::invalid_argument,
// having written nothing, when one is out of range or a required array is null; the fit also
// refuses a sigma that is not positive and finite, a levMarLambda that is NaN, infinite or
// negative, modulation values that are not finite and fewer than one frame. numspots = 0 does
// nothing.

#include "core/EstimationResult.h"
#include "core/Vector.h"
#include "silm/SilmModel.h"

namespace pinpoint {

using SILMResult = EstimationResult<Vector<float, 4>>;

// Fits every spot's frames from initialValues[s] or, when initialValues is null, from a Gaussian
// fit of its summed frames with the intensity divided by the frames' excitation sum at that
// position (SILM_Model_XYIBg::StartFromSummedFit: right whatever the patterns' relint add up to),
// with params.maxIterations damped Newton steps (damping params.levMarLambda), and adds the bounds
// at the estimate. optimizerTrace (traceBufLen vectors per spot, may be null) receives the vector
// at the start of each iteration; logLikelihood is 0.
void SilmComputeMLE(const float* imageData, const SILM_Modulation* modulation, SILMResult* results,
                    int numspots, int numFrames, const int* startPatterns,
                    const SILM_ASW_Params* params, const Vector<float, 4>* initialValues,
                    const int2* roipos, bool cuda, Vector<float, 4>* optimizerTrace,
                    int traceBufLen);

// The 4 x 4 Fisher matrix (16 floats per spot) at every theta, the ROI at the frame's origin;
// expectedImages (numFrames x roisize^2 per spot) may be null.
void SilmFisherMatrix(float* expectedImages, float* fisher, const SILM_Modulation* modulation,
                      const Vector<float, 4>* theta, int numspots, int numFrames,
                      const int* startPatterns, const SILM_ASW_Params* params, bool cuda);

// numPatterns images of width x height: the background under pattern i, as the Gaussian PSF of
// width sigma sees a sinusoid of angular frequency k (radians per pixel), depth `depth` and phase
// phases[i], averaged over each pixel, divided by numPatterns. Patterns i < numPatterns / 2 vary
// along columns, the others along rows. k = 0 gives the limit k -> 0 (the same value everywhere).
void SilmBackgroundMatrix(float* dst, int numPatterns, int width, int height, float sigma, float k,
                          float depth, const float* phases, bool cuda);

}  // namespace pinpoint
