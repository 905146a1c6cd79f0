#include "silm/SilmBatch.h"

#include "core/ArgumentChecks.h"
#include "core/Dispatch.h"
#include "core/StringUtil.h"
#include "estimation/EstimateSpot.h"
#include "silm/SilmArguments.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace pinpoint {
namespace {

using Theta4 = Vector<float, 4>;

// The model of spot s: its patterns, start pattern and ROI corner.
PINPOINT_HD inline SILM_Model_XYIBg<float> SpotModel(const SILM_ASW_Params& params, int numFrames,
                                                     const SILM_Modulation* modulation,
                                                     const int* startPatterns, int2 roiCorner,
                                                     int s, float* summedFrames) {
  SILM_Model_XYIBg<float> model;
  model.sigma = params.sigma;
  model.roisize = params.roisize;
  model.numFrames = numFrames;
  model.numPatterns = params.numPatterns;
  model.startPattern = startPatterns[s];
  model.patterns = modulation + size_t(s) * params.numPatterns;
  model.roiX = float(roiCorner.x);
  model.roiY = float(roiCorner.y);
  model.summedFrames = summedFrames;
  return model;
}

struct MLESpot {
  SILM_ASW_Params params;
  int numFrames;
  int pixels;  // roisize^2
  int traceBufLen;

  PINPOINT_HD void operator()(int s, const float* imageData, const SILM_Modulation* modulation,
                              const int* startPatterns, const int2* roipos,
                              const Theta4* initialValues, SILMResult* results, float* summedFrames,
                              Theta4* traces) const {
    const SILM_Model_XYIBg<float> model =
        SpotModel(params, numFrames, modulation, startPatterns, roipos[s], s,
                  summedFrames + size_t(s) * pixels);
    const float* sample = imageData + size_t(s) * numFrames * pixels;
    float* trace = SpotTraceRows<4>(reinterpret_cast<float*>(traces), traceBufLen, s);
    // The batch records carry no log-likelihood: it stays 0.
    const FitSettings<float> settings{params.maxIterations, params.levMarLambda};
    results[s] = ToEstimationResult(EstimateSpot<kBounds>(
        model, sample, initialValues ? &initialValues[s] : nullptr, settings, trace, traceBufLen));
  }
};

struct FisherSpot {
  SILM_ASW_Params params;
  int numFrames;
  int pixels;

  PINPOINT_HD void operator()(int s, const SILM_Modulation* modulation, const Theta4* theta,
                              const int* startPatterns, float* fisher,
                              float* expectedImages) const {
    const SILM_Model_XYIBg<float> model =
        SpotModel(params, numFrames, modulation, startPatterns, int2{0, 0}, s, nullptr);
    float* ev = expectedImages ? expectedImages + size_t(s) * numFrames * pixels : nullptr;
    const SquareMatrix<float, 4> F = ComputeFisherMatrix(model, theta[s], ev);
    for (int i = 0; i < 16; ++i) fisher[size_t(s) * 16 + i] = F.elem[i];
  }
};

// One row of one pattern's background image per item.
struct BackgroundRow {
  int numPatterns;
  int width;
  int height;
  float k;
  float amplitude;  // g 2 depth / k: the pixel-averaged sinusoid's amplitude is amplitude h
  float halfKSine;  // h = sin(k / 2)

  PINPOINT_HD void operator()(int item, const float* phases, float* dst) const {
    const int i = item / height, r = item % height;
    const bool alongColumns = 0.5f * float(numPatterns) > float(i);
    float* row = dst + size_t(item) * width;
    for (int c = 0; c < width; ++c) {
      const float u = float(alongColumns ? c : r);
      row[c] = (fmath::Sin(u * k - phases[i]) * amplitude * halfKSine + 1.0f) / float(numPatterns);
    }
  }
};

}  // namespace

void SilmComputeMLE(const float* imageData, const SILM_Modulation* modulation, SILMResult* results,
                    int numspots, int numFrames, const int* startPatterns,
                    const SILM_ASW_Params* params, const Vector<float, 4>* initialValues,
                    const int2* roipos, bool cuda, Vector<float, 4>* optimizerTrace,
                    int traceBufLen) {
  if (!silm::HasSpots(numspots)) return;
  const SILM_ASW_Params& p = silm::RequireEstimatorParams(params);
  silm::RequireFitSettings(p);
  RequireAtLeast(numFrames, 1, "numFrames");  // a fit needs at least one frame
  silm::RequireFrameCount(numFrames, p.roisize);
  const uint64_t n = uint64_t(numspots), pixels = uint64_t(p.roisize) * p.roisize;
  const uint64_t traceRows = traceBufLen > 0 ? n * uint64_t(traceBufLen) : 0;
  silm::RequireArray(imageData, "imageData", n * numFrames * pixels);
  silm::RequireArray(modulation, "modulation", n * p.numPatterns);
  silm::RequireFiniteModulation(modulation, n * p.numPatterns);
  silm::RequireArray(results, "results", n);
  silm::RequireArray(roipos, "roipos", n);
  silm::RequireStartPatterns(startPatterns, numspots, p.numPatterns, false);

  std::vector<float> summedFrames(n * pixels, 0.0f);
  Kernel1D(numspots, cuda, MLESpot{p, numFrames, int(pixels), traceBufLen},
           in_array(imageData, n * numFrames * pixels), in_array(modulation, n * p.numPatterns),
           in_array(startPatterns, n), in_array(roipos, n), in_array(initialValues, n),
           out_array(results, n), out_array(summedFrames.data(), n * pixels),
           out_array(optimizerTrace, traceRows));
}

void SilmFisherMatrix(float* expectedImages, float* fisher, const SILM_Modulation* modulation,
                      const Vector<float, 4>* theta, int numspots, int numFrames,
                      const int* startPatterns, const SILM_ASW_Params* params, bool cuda) {
  if (!silm::HasSpots(numspots)) return;
  const SILM_ASW_Params& p = silm::RequireEstimatorParams(params);
  silm::RequireFrameCount(numFrames, p.roisize);
  const uint64_t n = uint64_t(numspots), pixels = uint64_t(p.roisize) * p.roisize;
  silm::RequireArray(fisher, "fisher", n * 16);
  silm::RequireArray(modulation, "modulation", n * p.numPatterns);
  silm::RequireArray(theta, "theta", n);
  silm::RequireStartPatterns(startPatterns, numspots, p.numPatterns, false);

  Kernel1D(numspots, cuda, FisherSpot{p, numFrames, int(pixels)},
           in_array(modulation, n * p.numPatterns), in_array(theta, n), in_array(startPatterns, n),
           out_array(fisher, n * 16), out_array(expectedImages, n * numFrames * pixels));
}

void SilmBackgroundMatrix(float* dst, int numPatterns, int width, int height, float sigma, float k,
                          float depth, const float* phases, bool cuda) {
  RequireAtLeast(numPatterns, 1, "numPatterns");
  if (width < 0 || height < 0)
    throw std::invalid_argument(SPrintf("image size %d x %d is negative", width, height));
  const uint64_t rows = uint64_t(numPatterns) * height;
  if (rows * width == 0) return;
  if (rows > uint64_t(INT32_MAX))
    throw std::invalid_argument(
        SPrintf("%d patterns of %d rows are too many", numPatterns, height));
  silm::RequireArray(dst, "dst", rows * width);
  silm::RequireArray(phases, "phases", uint64_t(numPatterns));

  // The PSF attenuates a sinusoid of frequency k by g; averaging over a pixel multiplies it by
  // (2 / k) sin(k / 2), which tends to 1 as k -> 0 (the formula itself would divide by zero).
  const float g = fmath::Exp(k * k * sigma * sigma * -0.5f);
  const bool flat = k == 0.0f;
  const float amplitude = flat ? g * depth : g * 2.0f * depth / k;
  const float halfKSine = flat ? 1.0f : fmath::Sin(0.5f * k);
  Kernel1D(int(rows), cuda, BackgroundRow{numPatterns, width, height, k, amplitude, halfKSine},
           in_array(phases, uint64_t(numPatterns)), out_array(dst, rows * width));
}

}  // namespace pinpoint
