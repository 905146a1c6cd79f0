#pragma once
// The structured-illumination estimate of one detected spot from the ROIs cut out of every frame
// of its window, written once for device threads and host threads (SilmEstimationTask runs it in
// either form). For spot s with frames f = 0 ... F - 1 (frame 0 the oldest):
//
//  1. the frames summed into summed row s and a Gaussian (x, y, I, bg) fit of that image from its
//     centroid (15 steps, damping 0.1): G;
//  2. the unit PSF image at (Gx, Gy) into psf row s;
//  3. per frame, intensity and background with that PSF fixed (FrameIntensityFit) from GI / F,
//     into frame fits s * F + f; a frame whose intensity is below minFrameIntensity ends the spot
//     with iterations = 0 in its record and nothing else written;
//  4. the structured-illumination fit of all F frames from G, its intensity divided by the
//     frames' excitation sum at G's position (SILM_Model_XYIBg::StartFromSummedFit), with
//     maxIterations steps, damping levMarLambda, frame f under pattern
//     (startPattern + f) mod numPatterns, and its bounds;
//  5. the record: estimate, initialValue (that start), crlb, iterations, the ROI's corner, the
//     detector's score of the spot; logLikelihood 0.
//
// A record with iterations 0 (rejected, first step failed, maxIterations <= 0) is not a result.

#include "core/EstimationResult.h"
#include "core/HostDevice.h"
#include "core/Vector.h"
#include "estimation/EstimateSpot.h"
#include "psf/Gauss2DModelIBg.h"
#include "silm/SilmModel.h"
#include "silm/queue/FrameIntensityFit.h"

#include <cstddef>

namespace pinpoint {

struct SilmSpotEstimate {
  static constexpr int kSummedFitSteps = 15;

  SILM_ASW_Params params;
  int numFrames;
  int startPattern;
  float minFrameIntensity;
  const float* rois;                 // spot-major, numFrames x roisize^2 per spot
  const int2* roiPositions;          // per spot
  const float* scores;               // per spot
  const SILM_Modulation* patterns;   // numPatterns records, shared by every spot
  float* summed;                     // roisize^2 per spot
  float* psf;                        // roisize^2 per spot
  Vector<float, 2>* frameFits;       // numFrames per spot
  EstimationResult<Vector<float, 4>>* results;

  PINPOINT_HD void operator()(int s) const {
    const int pixels = params.roisize * params.roisize;
    const float* frames = rois + size_t(s) * size_t(numFrames) * size_t(pixels);
    float* spotSummed = summed + size_t(s) * size_t(pixels);
    float* spotPsf = psf + size_t(s) * size_t(pixels);

    const Vector<float, 4> G = FitSummedFrames(frames, numFrames, params.roisize, params.sigma,
                                               spotSummed, kSummedFitSteps);
    FillGaussPsfImage(spotPsf, params.roisize, G[0], G[1], params.sigma);
    for (int f = 0; f < numFrames; ++f) {
      const Vector<float, 2> fit = FrameIntensityFit::Fit(frames + size_t(f) * size_t(pixels),
                                                          spotPsf, pixels, G[2] / float(numFrames));
      frameFits[size_t(s) * size_t(numFrames) + size_t(f)] = fit;
      if (fit[0] < minFrameIntensity) {
        results[s].iterations = 0;
        return;
      }
    }

    SILM_Model_XYIBg<float> model;
    model.sigma = params.sigma;
    model.roisize = params.roisize;
    model.numFrames = numFrames;
    model.numPatterns = params.numPatterns;
    model.startPattern = startPattern;
    model.patterns = patterns;
    model.roiX = float(roiPositions[s].x);
    model.roiY = float(roiPositions[s].y);
    model.summedFrames = spotSummed;
    const Vector<float, 4> start = model.StartFromSummedFit(G);
    const FitSettings<float> settings{params.maxIterations, params.levMarLambda};
    results[s] = ToEstimationResult(EstimateSpot<kBounds>(model, frames, &start, settings),
                                    roiPositions[s], scores[s]);
  }
};

}  // namespace pinpoint
