#pragma once
// On/off likelihoods of blinking emitters under structured illumination. For every spot and frame
// the intensity and background are fitted at the spot's known position (the intensity/background
// model of Gauss2DModelIBg.h), the intensity the frame's pattern predicts for an emitter that is
// on is formed from the spot's Gaussian fit, and the Gaussian log-likelihood of the fitted
// intensity is returned under "on" (mean: the prediction) and "off" (mean 0), with the
// intensity variances (inverse Fisher information) used for each.

#include "core/Vector.h"
#include "silm/SilmModel.h"

namespace pinpoint {

// Per spot s: images numFrames x roisize^2 (frame f at (s numFrames + f) roisize^2), gaussFits[s]
// = (x, y, I, bg) of the spot, I its total and bg its background summed over the frames,
// startPatterns[s] in [0, numPatterns) the pattern of frame 0, roipos[s] the ROI corner in the
// frame. modulation: numPatterns records shared by all spots; of params only roisize,
// numPatterns and sigma are used. Per frame (index s numFrames + f) it writes IBg = the fitted
// (I, bg), probOnOff = (log-likelihood on, off), crlbVariance = (intensity variance on, off) and
// expectedIntensities = the predicted intensity. On the host path each frame's fit is also
// written through DebugPrintf.
//
// Throws std::invalid_argument, having written nothing, for a null required array, params with
// roisize or numPatterns below 1, a negative numFrames or a start pattern outside
// [0, numPatterns). numspots = 0 does nothing.
void SilmComputeOnOffProb(const float* images, const SILM_Modulation* modulation,
                          const Vector<float, 4>* gaussFits, Vector<float, 2>* IBg,
                          Vector<float, 2>* probOnOff, Vector<float, 2>* crlbVariance,
                          float* expectedIntensities, const SILM_ASW_Params* params, int numFrames,
                          int numspots, const int* startPatterns, const int2* roipos, bool cuda);

}  // namespace pinpoint
