#include "psf/Gauss2DBatch.h"

#include "core/Dispatch.h"
#include "core/HostTarget.h"
#include "psf/Gauss2DBatchSpot.h"
#include "estimation/EstimateSpot.h"
#include "psf/Gauss2DModel.h"
#include "psf/Gauss2DModelIBg.h"
#include "psf/PSFBase.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <vector>

namespace pinpoint {
namespace {

using Theta4 = Vector<float, 4>;
using Theta2 = Vector<float, 2>;

struct EstimateIntensityBgSpot {
  int roisize;
  float sigma;
  int maxIterations;

  PINPOINT_HD void operator()(int s, const float* images, const Theta2* positions, float* psfScratch,
                              Theta2* IBg, Theta2* IBgCrlb) const {
    const size_t S = size_t(roisize) * roisize;
    float* psf = psfScratch + s * S;
    FillGaussPsfImage(psf, roisize, positions[s][0], positions[s][1], sigma);
    const Gauss2D_Model_IBg model{roisize, psf};
    // From the model's start (1, 0), with the damping every caller of this model uses.
    const SpotEstimate<Gauss2D_Model_IBg> fit = EstimateSpot<kBounds>(
        model, images + s * S, nullptr, FitSettings<float>{maxIterations, 0.1f});
    IBg[s] = fit.estimate;
    IBgCrlb[s] = fit.crlb;
  }
};

struct IntensityBgCRLBSpot {
  int roisize;
  float sigma;

  PINPOINT_HD void operator()(int s, const Theta4* theta, float* psfScratch,
                              Theta2* IBgCrlb) const {
    float* psf = psfScratch + size_t(s) * roisize * roisize;
    FillGaussPsfImage(psf, roisize, theta[s][0], theta[s][1], sigma);
    IBgCrlb[s] = ComputeCRLB(
        ComputeFisherMatrix(Gauss2D_Model_IBg{roisize, psf}, Theta2{{theta[s][2], theta[s][3]}}));
  }
};

// The per-spot pixel indices are ints.
void RequireCountableRoi(int roisize) { SampleCountOf({roisize, roisize}); }

// Conversion toward zero; values beyond the int range (and NaN) saturate instead of overflowing.
int TruncateToInt(double v) {
  if (!(v > double(INT_MIN))) return INT_MIN;
  if (v >= double(INT_MAX)) return INT_MAX;
  return int(v);
}

}  // namespace

void Gauss2DBatchMLE(const float* images, Gauss2DResult* results, int numspots,
                     const Vector<float, 4>* initial, float sigma, int roisize, int maxIterations,
                     float levMarLambda, bool cuda, Vector<float, 4>* traces, int traceBufLen,
                     int32_t* status) {
  RequireCountableRoi(roisize);
  if (numspots <= 0) return;  // also on the device path: an empty batch launches nothing
  const Gauss2DMLESpot spot{roisize, sigma, maxIterations, traceBufLen, levMarLambda};
  if (!cuda)
    return RunHostItems(numspots,
                        Gauss2DMLESpotsOnHost{spot, images, initial, results, traces, status});
  const uint64_t n = uint64_t(numspots);
  Kernel1D(numspots, cuda, spot,
           in_array(images, n * roisize * roisize), in_array(initial, n), out_array(results, n),
           out_array(traces, traceBufLen > 0 ? n * traceBufLen : 0), out_array(status, n));
}

void Gauss2DBatchFisherMatrix(float* expectedImages, float* fisher, const Vector<float, 4>* theta,
                              int numspots, float sigma, int roisize) {
  RequireCountableRoi(roisize);
  const Gauss2D_Model_XYIBg<float> model{sigma, roisize};
  const size_t S = size_t(roisize) * roisize;
  for (int s = 0; s < numspots; ++s) {
    const SquareMatrix<float, 4> F =
        ComputeFisherMatrix(model, theta[s], expectedImages ? expectedImages + s * S : nullptr);
    for (int i = 0; i < 16; ++i) fisher[size_t(s) * 16 + i] = F.elem[i];
  }
}

// Spots are drawn at the pixel centres (not integrated) within R = 0.1 ln(20000) + 2 + addSigma
// widths. The precision of every step is fixed (single for the differences and reciprocals and
// the normaliser, double for the rest) so images are reproducible across builds.
void Gauss2DBatchDraw(double* image, int width, int height, const float* spots, int numspots,
                      float addSigma) {
  if (numspots <= 0) return;
  const double R = 0.1f * std::log(20000.0f) + 2.0f + addSigma;
  for (int s = 0; s < numspots; ++s) {
    const float x = spots[s * 5 + 0], y = spots[s * 5 + 1];
    const float sigmaX = spots[s * 5 + 2], sigmaY = spots[s * 5 + 3], intensity = spots[s * 5 + 4];
    const int x0 = std::max(0, TruncateToInt(x - sigmaX * R));
    const int x1 = std::min(width - 1, TruncateToInt(x + sigmaX * R + 1));
    const int y0 = std::max(0, TruncateToInt(y - sigmaY * R));
    const int y1 = std::min(height - 1, TruncateToInt(y + sigmaY * R + 1));
    const float invX = 1.0f / (std::sqrt(2.0f) * sigmaX), invY = 1.0f / (std::sqrt(2.0f) * sigmaY);
    const float norm = 6.2831855f * sigmaX * sigmaY;
    for (int r = y0; r <= y1; ++r) {
      const double v = double(float(r) - y) * invY;
      for (int c = x0; c <= x1; ++c) {
        const double u = double(float(c) - x) * invX;
        image[size_t(r) * width + c] += std::exp(-(u * u + v * v)) * intensity / norm;
      }
    }
  }
}

void Gauss2DBatchEstimateIntensityBg(const float* images, Vector<float, 2>* IBg,
                                     Vector<float, 2>* IBgCrlb, int numspots,
                                     const Vector<float, 2>* positions, float sigma, int roisize,
                                     int maxIterations, bool cuda) {
  RequireCountableRoi(roisize);
  if (numspots <= 0) return;
  const uint64_t n = uint64_t(numspots), S = uint64_t(roisize) * roisize;
  std::vector<float> psfScratch(n * S, 0.0f);
  Kernel1D(numspots, cuda, EstimateIntensityBgSpot{roisize, sigma, maxIterations},
           in_array(images, n * S), in_array(positions, n), out_array(psfScratch.data(), n * S),
           out_array(IBg, n), out_array(IBgCrlb, n));
}

void Gauss2DBatchIntensityBgCRLB(Vector<float, 2>* IBgCrlb, int numspots,
                                 const Vector<float, 4>* theta, float sigma, int roisize,
                                 bool cuda) {
  RequireCountableRoi(roisize);
  if (numspots <= 0) return;
  const uint64_t n = uint64_t(numspots), S = uint64_t(roisize) * roisize;
  std::vector<float> psfScratch(n * S, 0.0f);
  Kernel1D(numspots, cuda, IntensityBgCRLBSpot{roisize, sigma}, in_array(theta, n),
           out_array(psfScratch.data(), n * S), out_array(IBgCrlb, n));
}

}  // namespace pinpoint
