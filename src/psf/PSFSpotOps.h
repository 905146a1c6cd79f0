#pragma once
// The per-spot bodies of the PSF operations. Each is a function object called with the spot
// index; it carries the PSF's settings and the buffer pointers by value, so the same object runs
// in a host task (PSFImpl, through Kernel1D) and in a device thread (CUDA_PSFImpl, through
// CUDA_LambdaKernel). Buffer layouts are those of PSF.h.

#include "core/HostDevice.h"
#include "core/Vector.h"
#include "estimation/EstimateSpot.h"
#include "psf/PSFModelTraits.h"

#include <cstddef>

namespace pinpoint {

// What every operation needs to evaluate one spot.
template <typename Model>
struct PSFSpotSettings {
  using Calibration = typename PSFModelTraits<Model>::Calibration;
  using Theta = typename Model::Theta;
  static constexpr int K = Model::K;

  Calibration calib;
  int roisize;
  int numConstants;

  PINPOINT_HD int SampleCount() const { return roisize * roisize; }

  PINPOINT_HD Model SpotModel(const float* constants, int s) const {
    return PSFModelTraits<Model>::Build(
        calib, roisize, constants ? constants + size_t(s) * numConstants : nullptr);
  }

  PINPOINT_HD static Theta Load(const float* vectors, int s) {
    Theta v;
    for (int k = 0; k < K; ++k) v[k] = vectors[size_t(s) * K + k];
    return v;
  }

  PINPOINT_HD static void Store(const Theta& v, float* vectors, int s) {
    for (int k = 0; k < K; ++k) vectors[size_t(s) * K + k] = v[k];
  }
};

template <typename Model>
struct ExpectedValueOp {
  PSFSpotSettings<Model> settings;
  float* ev;
  const float* theta;
  const float* constants;

  PINPOINT_HD void operator()(int s) const {
    const size_t S = size_t(settings.SampleCount());
    ComputeExpectedValue(settings.SpotModel(constants, s), settings.Load(theta, s), ev + s * S);
  }
};

// deriv of spot s: K images of S pixels; ev optional.
template <typename Model>
struct DerivativesOp {
  PSFSpotSettings<Model> settings;
  float* deriv;
  float* ev;
  const float* theta;
  const float* constants;

  PINPOINT_HD void operator()(int s) const {
    constexpr int K = Model::K;
    const size_t S = size_t(settings.SampleCount());
    float* spotDeriv = deriv + s * K * S;
    float* spotEv = ev ? ev + s * S : nullptr;
    ComputeDerivatives(settings.SpotModel(constants, s), settings.Load(theta, s),
                       [&](int p, float mu, const typename Model::Theta& d) {
                         for (int k = 0; k < K; ++k) spotDeriv[k * S + p] = d[k];
                         if (spotEv) spotEv[p] = mu;
                       });
  }
};

template <typename Model>
struct FisherMatrixOp {
  PSFSpotSettings<Model> settings;
  const float* theta;
  const float* constants;
  float* fisher;

  PINPOINT_HD void operator()(int s) const {
    constexpr int K = Model::K;
    const FisherMatrixOf<Model> f =
        ComputeFisherMatrix(settings.SpotModel(constants, s), settings.Load(theta, s));
    for (int i = 0; i < K * K; ++i) fisher[size_t(s) * K * K + i] = f.elem[i];
  }
};

// What a fit of the spots reads: samples, constants, the starts (K per spot, or null for the
// model's own start(s)), the fit settings and the optional trace buffer.
template <typename Model>
struct PSFSpotFit {
  PSFSpotSettings<Model> settings;
  const float* sample;
  const float* constants;
  const float* initial;
  int maxIterations;
  float levMarLambda;
  float* trace;
  int traceBufLen;

  // Fits spot s from initial[s], or from the model's own start(s) when initial is null.
  template <unsigned Outputs>
  PINPOINT_HD SpotEstimate<Model> Fit(int s) const {
    const size_t S = size_t(settings.SampleCount());
    typename Model::Theta start;
    if (initial) start = settings.Load(initial, s);
    return EstimateSpot<Outputs>(settings.SpotModel(constants, s), sample + s * S,
                                 initial ? &start : nullptr,
                                 FitSettings<float>{maxIterations, levMarLambda},
                                 SpotTraceRows<Model::K>(trace, traceBufLen, s), traceBufLen);
  }
};

// Fits spot s and writes its estimate and, when iterations is not null, its iteration count.
template <typename Model>
struct MLEOp {
  PSFSpotFit<Model> fit;
  float* theta;
  int* iterations;

  PINPOINT_HD void operator()(int s) const {
    const SpotEstimate<Model> estimate = fit.template Fit<kEstimateOnly>(s);
    fit.settings.Store(estimate.estimate, theta, s);
    if (iterations) iterations[s] = estimate.iterations;
  }
};

// Fits spot s and writes its record: estimate, start, bounds, iterations, the ROI position
// (roipos[s] when given), log-likelihood and status.
template <typename Model>
struct MLEResultsOp {
  PSFSpotFit<Model> fit;
  const int* roipos;  // two ints per spot, or null
  FitResult<typename Model::Theta>* results;

  PINPOINT_HD void operator()(int s) const {
    const SpotEstimate<Model> estimate = fit.template Fit<kBounds | kLogLikelihood>(s);
    const int2 position = roipos ? int2{roipos[2 * s], roipos[2 * s + 1]} : int2{0, 0};
    results[s] = {ToEstimationResult(estimate, position), estimate.status};
  }
};

}  // namespace pinpoint
