#include "silm/SilmOnOff.h"

#include "core/Dispatch.h"
#include "estimation/EstimateSpot.h"
#include "psf/Gauss2DModelIBg.h"
#include "silm/SilmArguments.h"

#include <pinpoint/pinpoint.h>

#include <cstdint>
#include <vector>

namespace pinpoint {
namespace {

using Theta2 = Vector<float, 2>;
using Theta4 = Vector<float, 4>;

constexpr int kFrameFitIterations = 100;
constexpr float kTwoPi = 6.2831855f;

// inv(F)_00 of the intensity/background Fisher matrix at (I, bg), inverted in closed form without
// a singularity test: a zero determinant gives an infinite or NaN variance.
PINPOINT_HD inline float IntensityVariance(const Gauss2D_Model_IBg& model, float intensity,
                                           float bg) {
  const SquareMatrix<float, 2> F = ComputeFisherMatrix(model, Theta2{{intensity, bg}});
  const float det = F(0, 0) * F(1, 1) - F(0, 1) * F(1, 0);
  return (1.0f / det) * F(1, 1);
}

// ln of the normalisation of a Gaussian of variance v.
PINPOINT_HD inline float LogNormaliser(float variance) {
  return fmath::Log(fmath::Sqrt(kTwoPi * variance));
}

struct OnOffSpot {
  SILM_ASW_Params params;
  int pixels;  // roisize^2
  int numFrames;
  int maxIterations;
  bool printFits;  // the host path reports every frame's fit

  PINPOINT_HD void operator()(int s, const float* images, const SILM_Modulation* modulation,
                              const int* startPatterns, const Theta4* gaussFits, const int2* roipos,
                              Theta2* crlbVariance, float* expectedIntensities, float* psfScratch,
                              Theta2* IBg, Theta2* probOnOff) const {
    const Theta4 fit = gaussFits[s];
    float* psf = psfScratch + size_t(s) * pixels;
    FillGaussPsfImage(psf, params.roisize, fit[0], fit[1], params.sigma);
    const Gauss2D_Model_IBg model{params.roisize, psf};

    // The spot's background per frame.
    const float patterns = float(params.numPatterns);
    const float bgPerFrame = patterns / float(numFrames) * fit[3] / patterns;
    const float offVariance = IntensityVariance(model, 1e-4f, bgPerFrame);
    const float offNormaliser = LogNormaliser(offVariance);
    const float px = float(roipos[s].x) + fit[0], py = float(roipos[s].y) + fit[1];

    int m = startPatterns[s];
    for (int f = 0; f < numFrames; ++f) {
      const size_t index = size_t(s) * numFrames + f;
      const float* frame = images + index * pixels;
      const SILM_Modulation& pattern = modulation[m];
      const float q = ExcitationOf(pattern, PatternPhase(pattern, px, py));

      // From the model's start (1, 0), with the damping every caller of this model uses.
      const Theta2 ibg = EstimateSpot<kEstimateOnly>(model, frame, nullptr,
                                                     FitSettings<float>{maxIterations, 0.1f})
                             .estimate;
      IBg[index] = ibg;
#if !defined(__CUDA_ARCH__)
      if (printFits) {
        float sum = 0;
        for (int p = 0; p < pixels; ++p) sum += frame[p];
        DebugPrintf("IBg[%d,%d]={%.4f,%.2f}. x=%.4f, y=%.4f, sum=%.4f\n", s, f, ibg[0], ibg[1],
                    fit[0], fit[1], sum);
      }
#endif
      const float onIntensity = fit[2] * q;
      const float onVariance = IntensityVariance(model, onIntensity, bgPerFrame);
      expectedIntensities[index] = onIntensity;
      crlbVariance[index] = {{onVariance, offVariance}};
      const float onError = onIntensity - ibg[0], offError = 0.0f - ibg[0];
      probOnOff[index] = {{onError * onError / (-2.0f * onVariance) - LogNormaliser(onVariance),
                           offError * offError / (-2.0f * offVariance) - offNormaliser}};
      m = m + 1 == params.numPatterns ? 0 : m + 1;
    }
  }
};

}  // namespace

void SilmComputeOnOffProb(const float* images, const SILM_Modulation* modulation,
                          const Vector<float, 4>* gaussFits, Vector<float, 2>* IBg,
                          Vector<float, 2>* probOnOff, Vector<float, 2>* crlbVariance,
                          float* expectedIntensities, const SILM_ASW_Params* params, int numFrames,
                          int numspots, const int* startPatterns, const int2* roipos, bool cuda) {
  if (!silm::HasSpots(numspots)) return;
  const SILM_ASW_Params& p = silm::RequireEstimatorParams(params);
  silm::RequireFrameCount(numFrames, p.roisize);
  const uint64_t n = uint64_t(numspots), pixels = uint64_t(p.roisize) * p.roisize;
  const uint64_t frames = n * uint64_t(numFrames);
  silm::RequireArray(images, "images", frames * pixels);
  silm::RequireArray(modulation, "modulation", uint64_t(p.numPatterns));
  silm::RequireArray(gaussFits, "gaussFits", n);
  silm::RequireArray(IBg, "IBg", frames);
  silm::RequireArray(probOnOff, "probOnOff", frames);
  silm::RequireArray(crlbVariance, "crlbVariance", frames);
  silm::RequireArray(expectedIntensities, "expectedIntensities", frames);
  silm::RequireArray(roipos, "roipos", n);
  silm::RequireStartPatterns(startPatterns, numspots, p.numPatterns, true);
  if (numFrames == 0) return;  // nothing per frame to write

  std::vector<float> psfScratch(n * pixels, 0.0f);
  Kernel1D(numspots, cuda, OnOffSpot{p, int(pixels), numFrames, kFrameFitIterations, !cuda},
           in_array(images, frames * pixels), in_array(modulation, uint64_t(p.numPatterns)),
           in_array(startPatterns, n), in_array(gaussFits, n), in_array(roipos, n),
           out_array(crlbVariance, frames), out_array(expectedIntensities, frames),
           out_array(psfScratch.data(), n * pixels), out_array(IBg, frames),
           out_array(probOnOff, frames));
}

}  // namespace pinpoint
