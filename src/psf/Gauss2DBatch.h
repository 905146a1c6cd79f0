#pragma once
// The Gauss2D batch functions: stateless fits and bounds of a whole batch of ROIs with the
// symmetric 2D Gaussian of width sigma, without a PSF object. The per-spot work runs through
// Kernel1D on host threads or, with `cuda`, on the device with the arrays copied in and out.
// Layouts: images numspots x roisize^2 (pixel y * roisize + x); vectors (x, y, I, bg), (I, bg),
// (x, y); traces numspots x traceBufLen; fisher numspots x 16. A roisize whose roisize^2 pixels an
// int cannot count, or a negative one, is refused (std::invalid_argument) before anything is read.

#include "core/EstimationResult.h"
#include "core/Vector.h"

#include <cstdint>

namespace pinpoint {

using Gauss2DResult = EstimationResult<Vector<float, 4>>;

// Fits (x, y, I, bg) to every ROI from initial[s] (or, when initial is null, the centroid start)
// and adds the bounds at the estimate. traces may be null; so may status, which otherwise
// receives how each fit ended (a FitStatus, classified as every fit's: ClassifyFit).
void Gauss2DBatchMLE(const float* images, Gauss2DResult* results, int numspots,
                     const Vector<float, 4>* initial, float sigma, int roisize, int maxIterations,
                     float levMarLambda, bool cuda, Vector<float, 4>* traces, int traceBufLen,
                     int32_t* status);

// The 4 x 4 Fisher matrix at every theta, on the calling thread; expectedImages may be null.
void Gauss2DBatchFisherMatrix(float* expectedImages, float* fisher, const Vector<float, 4>* theta,
                              int numspots, float sigma, int roisize);

// Adds Gaussian spots (x, y, sigmaX, sigmaY, intensity), evaluated at the pixel centres out to
// about 3 + addSigma widths, into a width x height image of doubles.
void Gauss2DBatchDraw(double* image, int width, int height, const float* spots, int numspots,
                      float addSigma);

// Fits (I, bg) of every ROI with the spot fixed at positions[s], from (1, 0), and their bounds.
void Gauss2DBatchEstimateIntensityBg(const float* images, Vector<float, 2>* IBg,
                                     Vector<float, 2>* IBgCrlb, int numspots,
                                     const Vector<float, 2>* positions, float sigma, int roisize,
                                     int maxIterations, bool cuda);

// Bounds of (I, bg) at every (x, y, I, bg).
void Gauss2DBatchIntensityBgCRLB(Vector<float, 2>* IBgCrlb, int numspots,
                                 const Vector<float, 4>* theta, float sigma, int roisize,
                                 bool cuda);

}  // namespace pinpoint
