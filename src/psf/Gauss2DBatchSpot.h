#pragma once
// The per-spot body of Gauss2DBatchMLE, and its host form with the arrays bound, which runs on
// the host target's code (core/HostTarget.h, psf/host_kernels/).

#include "core/HostDevice.h"
#include "estimation/EstimateSpot.h"
#include "psf/Gauss2DBatch.h"
#include "psf/Gauss2DModel.h"

#include <cstddef>
#include <cstdint>

namespace pinpoint {

struct Gauss2DMLESpot {
  int roisize;
  float sigma;
  int maxIterations;
  int traceBufLen;
  float levMarLambda;

  PINPOINT_HD void operator()(int s, const float* images, const Vector<float, 4>* initial,
                              Gauss2DResult* results, Vector<float, 4>* traces,
                              int32_t* status) const {
    const Gauss2D_Model_XYIBg<float> model{sigma, roisize};
    const float* sample = images + size_t(s) * roisize * roisize;
    float* trace = SpotTraceRows<4>(reinterpret_cast<float*>(traces), traceBufLen, s);
    // The batch records carry no log-likelihood: it stays 0.
    const FitSettings<float> settings{maxIterations, levMarLambda};
    const auto fit = EstimateSpot<kBounds>(model, sample, initial ? &initial[s] : nullptr,
                                           settings, trace, traceBufLen);
    results[s] = ToEstimationResult(fit);
    if (status) status[s] = int32_t(fit.status);
  }
};

struct Gauss2DMLESpotsOnHost {
  Gauss2DMLESpot spot;
  const float* images;
  const Vector<float, 4>* initial;
  Gauss2DResult* results;
  Vector<float, 4>* traces;
  int32_t* status;

  void operator()(int s) const { spot(s, images, initial, results, traces, status); }
};

}  // namespace pinpoint
