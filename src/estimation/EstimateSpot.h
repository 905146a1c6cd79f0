#pragma once
// The one fitting routine of the library: every path that fits a spot (the batch functions, the
// PSF objects, the localization task, the structured-illumination fit) calls EstimateSpot, so the
// choice of start, the fit, the bounds and the log-likelihood are put together in one place.
// What differs between the paths is a parameter: the start (the caller's vector or the model's own
// starts) and which extras are computed at the estimate (bounds, log-likelihood). Every fit also
// gets a status (FitStatus in pinpoint.h), so users can tell a converged fit from one held at a
// limit, one that ran out of iterations and one that ran away.

#include "core/EstimationResult.h"
#include "core/HostDevice.h"
#include "core/Vector.h"
#include "estimation/Estimator.h"

#include <pinpoint/pinpoint.h>

namespace pinpoint {

using FitStatus = ::FitStatus;

// What EstimateSpot computes besides the estimate, as bit flags. They are template arguments: a
// path that does not want the bounds carries no Fisher matrix code into its device kernel.
enum SpotOutputs : unsigned {
  kEstimateOnly = 0,
  kBounds = 1u << 0,         // Cramer-Rao lower bounds at the estimate
  kLogLikelihood = 1u << 1,  // Poisson log-likelihood at the estimate
};

template <typename T>
struct FitSettings {
  int maxIterations;
  T levMarLambda;
};

// One spot's fit. Fields that were not requested are 0.
template <typename Model>
struct SpotEstimate {
  using Theta = typename Model::Theta;

  Theta estimate;
  Theta initialValue;  // the start of the reported fit
  Theta crlb;          // kBounds; +inf for every parameter when the Fisher matrix is singular
  int iterations;      // steps that asked to continue
  typename Model::Scalar logLikelihood;  // kLogLikelihood
  FitStatus status;
};

// The most serious status that applies to a fit (the order of FitStatus). Models name their
// position limits through AtCoordinateLimit(theta): true when a coordinate sits on a bound that
// ApplyLimits holds it to.
template <typename Model>
PINPOINT_HD FitStatus ClassifyFit(const Model& model, const MLEOutcome<Model>& outcome) {
  if (outcome.end == StepResult::kDiverged || !AllFinite(outcome.estimate))
    return FitStatus_NonFinite;
  if (model.AtCoordinateLimit(outcome.estimate)) return FitStatus_AtLimit;
  if (outcome.end == StepResult::kContinue) return FitStatus_IterationLimit;
  if (outcome.end == StepResult::kSingular) return FitStatus_Singular;
  return FitStatus_Converged;
}

// Spot s's rows of a batch's trace buffer (traceBufLen rows of K values per spot), or null when
// the batch records no trace.
template <int K, typename T>
PINPOINT_HD T* SpotTraceRows(T* trace, int traceBufLen, int s) {
  return trace && traceBufLen > 0 ? trace + size_t(s) * traceBufLen * K : nullptr;
}

// Fits `sample` from *start, or from the model's own start(s) when start is null (ComputeMLEFrom-
// InitialEstimate: the best of several for models with numStarts > 1). Trace rows as ComputeMLE.
template <unsigned Outputs, typename Model>
PINPOINT_HD SpotEstimate<Model> EstimateSpot(const Model& model,
                                             const typename Model::Scalar* sample,
                                             const typename Model::Theta* start,
                                             const FitSettings<typename Model::Scalar>& settings,
                                             typename Model::Scalar* trace = nullptr,
                                             int traceBufLen = 0) {
  using T = typename Model::Scalar;
  constexpr int K = Model::K;
  const MLEOutcome<Model> outcome =
      start ? ComputeMLE(sample, *start, model, settings.maxIterations, trace, traceBufLen,
                         settings.levMarLambda)
            : ComputeMLEFromInitialEstimate(sample, model, settings.maxIterations, trace,
                                            traceBufLen, settings.levMarLambda);
  SpotEstimate<Model> result;
  result.estimate = outcome.estimate;
  result.initialValue = outcome.initialValue;
  result.iterations = outcome.iterations;
  result.status = ClassifyFit(model, outcome);
  if constexpr ((Outputs & kBounds) != 0) {
    result.crlb = ComputeCRLB(ComputeFisherMatrix(model, outcome.estimate));
  } else {
    for (int k = 0; k < K; ++k) result.crlb[k] = T(0);
  }
  result.logLikelihood = (Outputs & kLogLikelihood) != 0
                             ? ComputeLogLikelihood(model, outcome.estimate, sample)
                             : T(0);
  return result;
}

// The user-facing record of a fit; roiPosition and score come from the caller (a ROI cut from a
// frame, a detected spot), {0, 0} and 0 otherwise.
template <typename Model>
PINPOINT_HD EstimationResult<typename Model::Theta> ToEstimationResult(
    const SpotEstimate<Model>& fit, int2 roiPosition = {0, 0}, float score = 0) {
  EstimationResult<typename Model::Theta> r;
  r.estimate = fit.estimate;
  r.initialValue = fit.initialValue;
  r.crlb = fit.crlb;
  r.iterations = fit.iterations;
  r.roiPosition = roiPosition;
  r.score = score;
  r.logLikelihood = float(fit.logLikelihood);
  return r;
}

}  // namespace pinpoint
