#pragma once
// Poisson maximum-likelihood estimation of one spot, generic over the model (Gauss2DModel.h lists
// the model contract): a damped Newton iteration (LevMarStep, ComputeMLE), the Fisher information,
// the Cramer-Rao bounds and the log-likelihood. Everything lives in fixed-size locals and allocates
// nothing, so host tasks and device threads run the same code.

#include "core/HostDevice.h"
#include "core/Vector.h"
#include "estimation/FloatMath.h"
#include "estimation/Lanes.h"
#include "estimation/MatrixMath.h"
#include "estimation/PixelBlocks.h"

namespace pinpoint {

template <typename Model>
using FisherMatrixOf = SquareMatrix<typename Model::Scalar, Model::K>;

// What one estimator step did.
enum class StepResult {
  kContinue,   // applied; the fit goes on
  kConverged,  // applied; the previous step moved every parameter by less than its threshold
  kSingular,   // the system could not be solved: nothing applied
  kDiverged,   // the step would have made a parameter infinite or NaN: nothing applied
};

// Outcome of one fit.
template <typename Model>
struct MLEOutcome {
  typename Model::Theta estimate;
  int iterations;  // the steps that asked to continue
  typename Model::Theta initialValue;
  StepResult end;  // how the last step ended; kContinue when the iterations ran out
};

template <typename T, int K>
PINPOINT_HD bool AllFinite(const Vector<T, K>& v) {
  for (int k = 0; k < K; ++k)
    if (!fmath::IsFinite(v[k])) return false;
  return true;
}

// Changes of a parameter this many units in its last place or fewer are the float resolution of
// the parameter, not a step of the fit.
constexpr int kConvergenceResolutionUlps = 2;

// Whether a parameter that moved from `before` to `after` counts as converged: a change no larger
// than its threshold, or than the resolution of the parameter where the threshold lies below it.
// A fit at its maximum can step back and forth between neighbouring floats (an intensity above
// 1024 has a spacing of 1.2e-4, above a threshold of 1e-4); those steps are all it has left.
template <typename T>
PINPOINT_HD bool WithinConvergenceThreshold(T after, T before, T threshold) {
  const T change = fmath::Abs(after - before);
  if (!(change > threshold)) return true;
  return change <= T(kConvergenceResolutionUlps) *
                       fmath::Ulp(fmath::Max(fmath::Abs(after), fmath::Abs(before)));
}

// The state of a fit between its steps: the vector the next step starts from, the vector the last
// step started from, and what the adaptive damping keeps of the last accepted evaluation.
//
// The damping adapts to how the steps fare, as Levenberg-Marquardt damping does. The caller's
// levMarLambda damps the first step; after a step that did not lower the likelihood the damping
// falls tenfold (to kMinDampingFraction of the caller's value), after one that did the step is
// taken back and tried again from where it started with tenfold damping. A fixed damping slows
// every step where the parameters are correlated (intensity and background always are): the
// damped curvature is much larger than the true one along their difference, so the fit creeps
// along it; near the maximum the undamped steps converge as Newton's method does.
//
// Whether a step lowered the likelihood is judged from the gradients at both of its ends, which
// every evaluation computes anyway: along the step s from theta0 to theta1, the change of the
// log-likelihood is (g(theta0) + g(theta1)) . s / 2 up to third-order terms (the trapezoid rule for
// the line integral of the gradient; exact for a quadratic). No log is evaluated per pixel.
// A levMarLambda of 0 asks for undamped Newton steps, and gets them: nothing is taken back.
template <typename Model>
struct LevMarState {
  using T = typename Model::Scalar;
  using Theta = typename Model::Theta;
  static constexpr int K = Model::K;

  Theta theta;  // where the next step starts (after a refused step: where that step started)
  Theta prev;   // where the last applied step started
  T lambda;     // damping of the next step
  // The curvature and gradient at prev, for a step that is taken back.
  SquareMatrix<T, K> prevAlpha;
  Theta prevBeta;
  bool hasPrev;

  PINPOINT_HD LevMarState(const Theta& start, T levMarLambda)
      : theta(start), prev(start), lambda(levMarLambda), hasPrev(false) {}
};

// The smallest damping the adaptive scheme falls to, as a fraction of the caller's levMarLambda.
constexpr float kMinDampingFraction = 1e-4f;

// One damped Newton step on the Poisson likelihood of `sample` from state.theta. The step stops
// the fit when the system cannot be solved or when it would make a parameter infinite or NaN
// (state.theta stays at the vector the step started from: a fit that runs away keeps its last
// finite vector), or when this step, after its limits, moved every parameter by no more than its
// convergence threshold or its float resolution (WithinConvergenceThreshold; the step is applied).
// Iteration 0 never stops by convergence.
template <typename Model>
PINPOINT_HD PINPOINT_FLATTEN StepResult LevMarStepResult(LevMarState<Model>& state,
                                                         const typename Model::Scalar* sample,
                                                         int it, const Model& model,
                                                         typename Model::Scalar levMarLambda) {
  using T = typename Model::Scalar;
  using Theta = typename Model::Theta;
  constexpr int K = Model::K;

  // Per-lane partial sums of the upper triangle of alpha (row by row) and of beta.
  Lanes<T> alphaSums[K * (K + 1) / 2], betaSums[K];
  for (Lanes<T>& a : alphaSums) a = Lanes<T>::Zero();
  for (Lanes<T>& b : betaSums) b = Lanes<T>::Zero();

  VisitDerivativeBlocks(
      model, state.theta, [&](const auto& block, const Lanes<T>& mu, const Vector<Lanes<T>, K>& d) {
        const Lanes<T> w = T(1) / mu.AtLeast(T(1e-6));  // NaN and mu <= 1e-6 give 1e6
        const Lanes<T> a = block.Load(sample) * w;
        const Lanes<T> c = block.Keep(a * w);  // sample / mu^2
        const Lanes<T> g = block.Keep(T(1) - a);
        int n = 0;
        PINPOINT_UNROLL
        for (int i = 0; i < K; ++i) {
          const Lanes<T> dc = d[i] * c;
          PINPOINT_UNROLL
          for (int j = i; j < K; ++j) alphaSums[n++] += dc * d[j];
          betaSums[i] -= g * d[i];
        }
      });
  SquareMatrix<T, K> alpha;
  Theta beta;
  for (int i = 0, n = 0; i < K; ++i) {
    for (int j = i; j < K; ++j) alpha(i, j) = alphaSums[n++].Sum();
    beta[i] = betaSums[i].Sum();
  }
  alpha.MirrorUpperTriangle();

  if (levMarLambda > T(0) && state.hasPrev) {
    T change = T(0);  // twice the log-likelihood change of the last step, to second order
    for (int k = 0; k < K; ++k) change += (beta[k] + state.prevBeta[k]) * (state.theta[k] - state.prev[k]);
    if (change < T(0)) {
      state.theta = state.prev;
      alpha = state.prevAlpha;
      beta = state.prevBeta;
      state.lambda *= T(10);
    } else {
      state.lambda = fmath::Max(state.lambda * T(0.1), levMarLambda * T(kMinDampingFraction));
    }
  }
  state.prevAlpha = alpha;
  state.prevBeta = beta;
  state.hasPrev = true;

  for (int i = 0; i < K; ++i) alpha(i, i) *= T(1) + state.lambda;

  SquareMatrix<T, K> L;
  if (!CholeskyDecompose(alpha, L)) return StepResult::kSingular;
  Theta step;
  if (!CholeskySolve(L, beta, step)) return StepResult::kSingular;
  // Checked before the limits, which would pull a NaN coordinate onto a bound and make the
  // runaway look like a fit held at its limit.
  Theta next = state.theta + step;
  if (!AllFinite(next)) return StepResult::kDiverged;

  // A parameter on a bound whose step points out of the allowed region is put back by the limits
  // exactly where it was. The other parameters' steps were solved for a move of it that does not
  // happen, and need not raise the likelihood at all: the damping then refuses every other step
  // and the fit creeps along the bound for all its iterations. Such parameters are held fixed and
  // the step of the others is solved again without them. (Undamped fits take their Newton steps
  // as they come.)
  Theta limited = next;
  model.ApplyLimits(limited);
  bool held[K], anyHeld = false;
  for (int k = 0; k < K; ++k) {
    held[k] = levMarLambda > T(0) && step[k] != T(0) && limited[k] == state.theta[k];
    anyHeld = anyHeld || held[k];
  }
  if (anyHeld) {
    SquareMatrix<T, K> reduced = alpha;
    Theta reducedBeta = beta;
    for (int k = 0; k < K; ++k) {
      if (!held[k]) continue;
      for (int j = 0; j < K; ++j) reduced(k, j) = reduced(j, k) = T(0);
      reduced(k, k) = T(1);
      reducedBeta[k] = T(0);
    }
    if (!CholeskyDecompose(reduced, L)) return StepResult::kSingular;
    if (!CholeskySolve(L, reducedBeta, step)) return StepResult::kSingular;
    next = state.theta + step;
    if (!AllFinite(next)) return StepResult::kDiverged;
  }

  state.prev = state.theta;
  state.theta = next;
  model.ApplyLimits(state.theta);

  const Theta thresholds = Model::ConvergenceThresholds();
  bool converged = true;
  for (int k = 0; k < K; ++k)
    if (!WithinConvergenceThreshold(state.theta[k], state.prev[k], thresholds[k])) converged = false;
  return it <= 0 || !converged ? StepResult::kContinue : StepResult::kConverged;
}

// LevMarStepResult as "continue" (true) or "stop" (false).
template <typename Model>
PINPOINT_HD bool LevMarStep(LevMarState<Model>& state, const typename Model::Scalar* sample,
                            int it, const Model& model, typename Model::Scalar levMarLambda) {
  return LevMarStepResult(state, sample, it, model, levMarLambda) == StepResult::kContinue;
}

// Runs up to maxIterations steps from `start`. When trace is not null, trace row i (K values at
// trace + i*K) receives the vector at the start of iteration i for every i < traceBufLen that is
// started; the final vector is not traced and rows not reached are left alone.
template <typename Model>
PINPOINT_HD MLEOutcome<Model> ComputeMLE(const typename Model::Scalar* sample,
                                         const typename Model::Theta& start, const Model& model,
                                         int maxIterations, typename Model::Scalar* trace,
                                         int traceBufLen, typename Model::Scalar levMarLambda) {
  LevMarState<Model> state(start, levMarLambda);
  int i = 0;
  StepResult end = StepResult::kContinue;
  while (i < maxIterations) {
    if (trace && i < traceBufLen)
      for (int k = 0; k < Model::K; ++k) trace[i * Model::K + k] = state.theta[k];
    end = LevMarStepResult(state, sample, i, model, levMarLambda);
    if (end != StepResult::kContinue) break;
    ++i;
  }
  return {state.theta, i, start, end};
}

// Poisson log-likelihood without the ln(sample!) term.
template <typename Model>
PINPOINT_HD PINPOINT_FLATTEN typename Model::Scalar ComputeLogLikelihood(
    const Model& model, const typename Model::Theta& theta, const typename Model::Scalar* sample) {
  using T = typename Model::Scalar;
  Lanes<T> sums = Lanes<T>::Zero();
  VisitExpectedValueBlocks(model, theta, [&](const auto& block, const Lanes<T>& mu) {
    const Lanes<T> m = mu.AtLeast(T(1e-8));
    sums += block.Keep(block.Load(sample) * fmath::Log(m) - m);
  });
  return sums.Sum();
}

// The fit a caller gets when it gives no start: one ComputeMLE per model start, keeping the first
// of the best log-likelihoods (ties and NaN keep the earlier start). All runs trace into the same
// rows, each after the previous one.
template <typename Model>
PINPOINT_HD MLEOutcome<Model> ComputeMLEFromInitialEstimate(const typename Model::Scalar* sample,
                                                            const Model& model, int maxIterations,
                                                            typename Model::Scalar* trace,
                                                            int traceBufLen,
                                                            typename Model::Scalar levMarLambda) {
  MLEOutcome<Model> best = ComputeMLE(sample, model.ComputeInitialEstimate(sample, 0), model,
                                      maxIterations, trace, traceBufLen, levMarLambda);
  if constexpr (Model::numStarts > 1) {
    auto bestLogLikelihood = ComputeLogLikelihood(model, best.estimate, sample);
    for (int start = 1; start < Model::numStarts; ++start) {
      const MLEOutcome<Model> other =
          ComputeMLE(sample, model.ComputeInitialEstimate(sample, start), model, maxIterations,
                     trace, traceBufLen, levMarLambda);
      const auto logLikelihood = ComputeLogLikelihood(model, other.estimate, sample);
      if (logLikelihood > bestLogLikelihood) {
        best = other;
        bestLogLikelihood = logLikelihood;
      }
    }
  }
  return best;
}

// F_ij = sum_p dmu_i dmu_j / max(mu, 1e-8). When ev is not null it receives mu (unclamped).
template <typename Model>
PINPOINT_HD PINPOINT_FLATTEN FisherMatrixOf<Model> ComputeFisherMatrix(
    const Model& model, const typename Model::Theta& theta, typename Model::Scalar* ev = nullptr) {
  using T = typename Model::Scalar;
  constexpr int K = Model::K;
  Lanes<T> sums[K * (K + 1) / 2];
  for (Lanes<T>& s : sums) s = Lanes<T>::Zero();
  VisitDerivativeBlocks(model, theta,
                        [&](const auto& block, const Lanes<T>& mu, const Vector<Lanes<T>, K>& d) {
                          if (ev) block.Store(ev, mu);
                          const Lanes<T> invMu = block.Keep(T(1) / mu.AtLeast(T(1e-8)));
                          int n = 0;
                          PINPOINT_UNROLL
                          for (int i = 0; i < K; ++i) {
                            const Lanes<T> di = d[i] * invMu;
                            PINPOINT_UNROLL
                            for (int j = i; j < K; ++j) sums[n++] += di * d[j];
                          }
                        });
  FisherMatrixOf<Model> fisher;
  for (int i = 0, n = 0; i < K; ++i)
    for (int j = i; j < K; ++j) fisher(i, j) = sums[n++].Sum();
  fisher.MirrorUpperTriangle();
  return fisher;
}

// Square roots of the absolute diagonal of the inverse Fisher matrix; all +infinity when it cannot
// be inverted.
template <typename T, int K>
PINPOINT_HD Vector<T, K> ComputeCRLB(const SquareMatrix<T, K>& fisher) {
  Vector<T, K> crlb;
  SquareMatrix<T, K> inverse;
  if (InvertMatrix(fisher, T(1e-9), inverse)) {
    for (int k = 0; k < K; ++k) crlb[k] = fmath::Sqrt(fmath::Abs(inverse(k, k)));
  } else {
    for (int k = 0; k < K; ++k) crlb[k] = fmath::Infinity(T(0));
  }
  return crlb;
}

}  // namespace pinpoint
