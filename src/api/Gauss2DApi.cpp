// Exported Gauss2D batch functions: argument conversion to the C++ batch functions, each body
// guarded. The C records and float arrays have the layouts of the C++ vector and result types.

#include "api/Guard.h"
#include "api/IterationLimit.h"
#include "psf/Gauss2DBatch.h"

#include <pinpoint/pinpoint.h>

#include <stdexcept>
#include <string>

namespace {

using pinpoint::Vector;

// A missing buffer that the call needs would crash the host process; it is an error instead.
void RequireBuffer(const void* buffer, const char* name, int numspots) {
  if (!buffer && numspots > 0) throw std::invalid_argument(std::string(name) + " is null");
}

template <int N>
const Vector<float, N>* Vectors(const float* p) {
  return reinterpret_cast<const Vector<float, N>*>(p);
}
template <int N>
Vector<float, N>* Vectors(float* p) {
  return reinterpret_cast<Vector<float, N>*>(p);
}

}  // namespace

extern "C" {

void Gauss2D_ComputeMLE(const float* images, EstimationResult4* results, int numspots,
                        const float* initial, float sigma, int roisize, int maxIterations,
                        float levMarLambda, bool cuda, float* traces, int traceBufLen) {
  pinpoint::api::Guarded("Gauss2D_ComputeMLE", [&] {
    RequireBuffer(images, "images", numspots);
    RequireBuffer(results, "results", numspots);
    pinpoint::api::RequireIterationLimit(maxIterations);
    pinpoint::Gauss2DBatchMLE(images, reinterpret_cast<pinpoint::Gauss2DResult*>(results),
                              numspots, Vectors<4>(initial), sigma, roisize, maxIterations,
                              levMarLambda, cuda, Vectors<4>(traces), traceBufLen);
  });
}

void Gauss2D_ComputeFisherMatrix(float* expectedImages, float* fisher, const float* theta,
                                 int numspots, float sigma, int roisize) {
  pinpoint::api::Guarded("Gauss2D_ComputeFisherMatrix", [&] {
    RequireBuffer(fisher, "fisher", numspots);
    RequireBuffer(theta, "theta", numspots);
    pinpoint::Gauss2DBatchFisherMatrix(expectedImages, fisher, Vectors<4>(theta), numspots, sigma,
                                       roisize);
  });
}

void Gauss2D_Draw(double* image, int width, int height, const float* spots, int numspots,
                  float addSigma) {
  pinpoint::api::Guarded("Gauss2D_Draw", [&] {
    RequireBuffer(image, "image", numspots);
    RequireBuffer(spots, "spots", numspots);
    pinpoint::Gauss2DBatchDraw(image, width, height, spots, numspots, addSigma);
  });
}

void Gauss2D_EstimateIntensityBg(const float* images, float* IBg, float* IBgCrlb, int numspots,
                                 const float* positions, float sigma, int roisize,
                                 int maxIterations, bool cuda) {
  pinpoint::api::Guarded("Gauss2D_EstimateIntensityBg", [&] {
    RequireBuffer(images, "images", numspots);
    RequireBuffer(IBg, "IBg", numspots);
    RequireBuffer(IBgCrlb, "IBgCrlb", numspots);
    RequireBuffer(positions, "positions", numspots);
    pinpoint::api::RequireIterationLimit(maxIterations);
    pinpoint::Gauss2DBatchEstimateIntensityBg(images, Vectors<2>(IBg), Vectors<2>(IBgCrlb),
                                              numspots, Vectors<2>(positions), sigma, roisize,
                                              maxIterations, cuda);
  });
}

void Gauss2D_IntensityBg_CRLB(float* IBgCrlb, int numspots, const float* theta, float sigma,
                              int roisize, bool cuda) {
  pinpoint::api::Guarded("Gauss2D_IntensityBg_CRLB", [&] {
    RequireBuffer(IBgCrlb, "IBgCrlb", numspots);
    RequireBuffer(theta, "theta", numspots);
    pinpoint::Gauss2DBatchIntensityBgCRLB(Vectors<2>(IBgCrlb), numspots, Vectors<4>(theta), sigma,
                                          roisize, cuda);
  });
}

}  // extern "C"
