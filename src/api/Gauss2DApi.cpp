// Exported Gauss2D batch functions: argument conversion to the C++ batch functions, each body
// guarded. The C records and float arrays have the layouts of the C++ vector and result types.

#include "api/Buffers.h"
#include "api/Guard.h"
#include "api/IterationLimit.h"
#include "psf/Gauss2DBatch.h"

#include <pinpoint/pinpoint.h>

using pinpoint::api::RequireBuffer;
using pinpoint::api::Vectors;

namespace {

// The batch fit of both exports; status null for Gauss2D_ComputeMLE.
void ComputeMLE(const float* images, EstimationResult4* results, int32_t* status, int numspots,
                const float* initial, float sigma, int roisize, int maxIterations,
                float levMarLambda, bool cuda, float* traces, int traceBufLen) {
  // The buffer checks apply only when numspots is positive, so an empty batch may come with null
  // arrays. They report by exception and this helper has no guard of its own, so it must be called
  // from inside a Guarded body.
  RequireBuffer(images, "images", numspots);
  RequireBuffer(results, "results", numspots);
  pinpoint::api::RequireIterationLimit(maxIterations);
  // `initial` and `traces` are not required here: a null pointer stays null through Vectors and
  // reaches the batch function as such. The cast of `results` relies on EstimationResult4 and
  // Gauss2DResult having the same layout, so a change to one needs the same change in the other.
  pinpoint::Gauss2DBatchMLE(images, reinterpret_cast<pinpoint::Gauss2DResult*>(results),
                            numspots, Vectors<4>(initial), sigma, roisize, maxIterations,
                            levMarLambda, cuda, Vectors<4>(traces), traceBufLen, status);
}

}  // namespace

extern "C" {

void Gauss2D_ComputeMLE(const float* images, EstimationResult4* results, int numspots,
                        const float* initial, float sigma, int roisize, int maxIterations,
                        float levMarLambda, bool cuda, float* traces, int traceBufLen) {
  pinpoint::api::Guarded("Gauss2D_ComputeMLE", [&] {
    ComputeMLE(images, results, nullptr, numspots, initial, sigma, roisize, maxIterations,
               levMarLambda, cuda, traces, traceBufLen);
  });
}

void Gauss2D_ComputeMLEStatus(const float* images, EstimationResult4* results, int32_t* status,
                              int numspots, const float* initial, float sigma, int roisize,
                              int maxIterations, float levMarLambda, bool cuda, float* traces,
                              int traceBufLen) {
  pinpoint::api::Guarded("Gauss2D_ComputeMLEStatus", [&] {
    // Checked here because the shared helper accepts a null status, which is how
    // Gauss2D_ComputeMLE calls it, and could not tell a forgotten array from an unwanted one.
    RequireBuffer(status, "status", numspots);
    ComputeMLE(images, results, status, numspots, initial, sigma, roisize, maxIterations,
               levMarLambda, cuda, traces, traceBufLen);
  });
}

// `theta` holds four floats per spot. Only `fisher` and `theta` are required; `expectedImages` is
// handed on as given, null included.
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
    // Whether the image is required depends on the number of spots, not on its size: with no
    // spots, both pointers may be null. Unlike the other exports here, the image is in doubles and
    // `spots` is passed on as plain floats.
    RequireBuffer(image, "image", numspots);
    RequireBuffer(spots, "spots", numspots);
    pinpoint::Gauss2DBatchDraw(image, width, height, spots, numspots, addSigma);
  });
}

// `IBg`, `IBgCrlb` and `positions` each hold two floats per spot, so 10 spots need 20 floats in
// each array. All four arrays are required once there is a spot.
void Gauss2D_EstimateIntensityBg(const float* images, float* IBg, float* IBgCrlb, int numspots,
                                 const float* positions, float sigma, int roisize,
                                 int maxIterations, bool cuda) {
  pinpoint::api::Guarded("Gauss2D_EstimateIntensityBg", [&] {
    RequireBuffer(images, "images", numspots);
    RequireBuffer(IBg, "IBg", numspots);
    RequireBuffer(IBgCrlb, "IBgCrlb", numspots);
    RequireBuffer(positions, "positions", numspots);
    // Checked before the batch starts, so an iteration count over the limit raises an error with
    // neither output written.
    pinpoint::api::RequireIterationLimit(maxIterations);
    pinpoint::Gauss2DBatchEstimateIntensityBg(images, Vectors<2>(IBg), Vectors<2>(IBgCrlb),
                                              numspots, Vectors<2>(positions), sigma, roisize,
                                              maxIterations, cuda);
  });
}

// Reads four floats per spot from `theta` and writes two to `IBgCrlb`: 10 spots take 40 floats in
// and 20 out. It takes no images and no iteration count, so there is no limit to check.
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
