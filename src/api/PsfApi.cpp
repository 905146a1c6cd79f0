// Exported PSF functions: thin forwarding to the PSF classes, each body guarded.

#include "api/Buffers.h"
#include "api/Guard.h"
#include "api/IterationLimit.h"
#include "core/ArgumentChecks.h"
#include "psf/CUDA_PSF_Wrapper.h"
#include "psf/GaussPSFs.h"
#include "psf/PSF.h"

#include <pinpoint/pinpoint.h>

#include <memory>
#include <stdexcept>
#include <utility>

namespace {

// A null handle or a missing buffer would crash the process the library is loaded into; they fail
// with a last error instead.
pinpoint::PSF& Require(PSF* psf) { return pinpoint::RequireHandle(psf, "PSF"); }

using pinpoint::api::RequireBuffer;

// The PSF of a per-spot call, with the buffers every such call needs: its input, its output and,
// for a PSF with constants, theirs.
pinpoint::PSF& RequireSpotCall(PSF* psf, int numspots, const char* inputName, const float* input,
                               const char* outputName, const void* output,
                               const float* constants) {
  // The handle is resolved first because the last check asks the PSF itself whether it has
  // constants.
  pinpoint::PSF& p = Require(psf);
  RequireBuffer(input, inputName, numspots);
  RequireBuffer(output, outputName, numspots);
  // For a PSF without constants the check is skipped, so its callers may pass null.
  if (p.NumConstants() > 0) RequireBuffer(constants, "constants", numspots);
  return p;
}

// Takes the pointer by value, so ownership moves in here and leaves as a raw handle. From then on
// the caller owns the PSF and ends it with PSF_Delete.
PSF* Release(std::unique_ptr<pinpoint::PSF> psf) { return psf.release(); }

}  // namespace

extern "C" {

const char* PSF_ThetaFormat(PSF* psf) {
  // No copy is made, so this relies on ThetaFormat() returning a reference to a string that
  // outlives the call; with a temporary the caller would get a dangling pointer. Treat the text as
  // usable only while the PSF exists.
  return pinpoint::api::Guarded("PSF_ThetaFormat", static_cast<const char*>(nullptr),
                                [&] { return Require(psf).ThetaFormat().c_str(); });
}

int PSF_ThetaSize(PSF* psf) {
  return pinpoint::api::Guarded("PSF_ThetaSize", -1, [&] { return Require(psf).ThetaSize(); });
}

int PSF_SampleCount(PSF* psf) {
  return pinpoint::api::Guarded("PSF_SampleCount", -1, [&] { return Require(psf).SampleCount(); });
}

int PSF_SampleIndexDims(PSF* psf) {
  // Gives only how many index dimensions a sample has, not their extents.
  return pinpoint::api::Guarded("PSF_SampleIndexDims", -1,
                                [&] { return int(Require(psf).SampleIndexDims().size()); });
}

int PSF_NumConstants(PSF* psf) {
  // 0 is a valid answer, for a PSF whose per-spot calls accept null constants, so failure needs a
  // value of its own: -1.
  return pinpoint::api::Guarded("PSF_NumConstants", -1,
                                [&] { return Require(psf).NumConstants(); });
}

void PSF_ComputeExpectedValue(PSF* psf, int numspots, const float* theta, const float* constants,
                              const int* roipos, float* ev) {
  pinpoint::api::Guarded("PSF_ComputeExpectedValue", [&] {
    // RequireSpotCall returns the PSF it has checked, so the computation cannot start before the
    // buffer checks have passed. Mind the argument order when editing: ExpectedValue takes its
    // output first, FisherMatrix takes it last.
    RequireSpotCall(psf, numspots, "theta", theta, "ev", ev, constants)
        .ExpectedValue(ev, theta, constants, roipos, numspots);
  });
}

void PSF_ComputeFisherMatrix(PSF* psf, int numspots, const float* theta, const float* constants,
                             const int* roipos, float* fisher) {
  pinpoint::api::Guarded("PSF_ComputeFisherMatrix", [&] {
    RequireSpotCall(psf, numspots, "theta", theta, "fisher", fisher, constants)
        .FisherMatrix(theta, constants, roipos, numspots, fisher);
  });
}

void PSF_ComputeDerivatives(PSF* psf, int numspots, const float* theta, const float* constants,
                            const int* roipos, float* deriv, float* ev) {
  pinpoint::api::Guarded("PSF_ComputeDerivatives", [&] {
    // deriv is the output that RequireSpotCall demands. ev is a second output outside that check
    // and goes on to the PSF as given.
    RequireSpotCall(psf, numspots, "theta", theta, "deriv", deriv, constants)
        .Derivatives(deriv, ev, theta, constants, roipos, numspots);
  });
}

void PSF_ComputeMLE(PSF* psf, int numspots, const float* sample, const float* constants,
                    const int* roipos, const float* initial, float* theta, int* iterations,
                    int maxIterations, float levMarLambda, float* trace, int traceBufLen) {
  pinpoint::api::Guarded("PSF_ComputeMLE", [&] {
    pinpoint::PSF& p = RequireSpotCall(psf, numspots, "sample", sample, "theta", theta, constants);
    // Bounds the count from above only: PINPOINT_MAX_ITERATIONS itself passes, and one more throws
    // before any fit has started, leaving theta unwritten.
    pinpoint::api::RequireIterationLimit(maxIterations);
    p.MLE(sample, constants, roipos, initial, theta, iterations, numspots, maxIterations,
          levMarLambda, trace, traceBufLen);
  });
}

void PSF_ComputeMLEResults(PSF* psf, int numspots, const float* sample, const float* constants,
                           const int* roipos, const float* initial, int maxIterations,
                           float levMarLambda, void* results, float* trace, int traceBufLen) {
  pinpoint::api::Guarded("PSF_ComputeMLEResults", [&] {
    // The same checks as in PSF_ComputeMLE, with results in the place of theta. The records are
    // untyped here, which is why the helper takes its output as a void pointer.
    pinpoint::PSF& p =
        RequireSpotCall(psf, numspots, "sample", sample, "results", results, constants);
    pinpoint::api::RequireIterationLimit(maxIterations);
    p.MLEResults(sample, constants, roipos, initial, results, numspots, maxIterations,
                 levMarLambda, trace, traceBufLen);
  });
}

void PSF_Delete(PSF* psf) {
  // Accepts null, for which delete does nothing. The factories return derived objects as PSF
  // pointers, so deleting them here needs a virtual destructor in PSF.
  pinpoint::api::Guarded("PSF_Delete", [&] { delete psf; });
}

PSF* Gauss_CreatePSF_XYI(int roisize, float sigma, bool cuda) {
  return pinpoint::api::Guarded("Gauss_CreatePSF_XYI", static_cast<PSF*>(nullptr), [&] {
    // roisize and sigma are not checked at this level; whatever the factory throws about them
    // becomes null and a recorded error.
    return Release(pinpoint::CreateGaussPSF_XYI(roisize, sigma, cuda));
  });
}

PSF* Gauss_CreatePSF_XYIBg(int roisize, float sigma, bool cuda) {
  return pinpoint::api::Guarded("Gauss_CreatePSF_XYIBg", static_cast<PSF*>(nullptr), [&] {
    return Release(pinpoint::CreateGaussPSF_XYIBg(roisize, sigma, cuda));
  });
}

PSF* Gauss_CreatePSF_XYZIBg(int roisize, const Gauss3D_Calibration* calibration, bool cuda) {
  return pinpoint::api::Guarded("Gauss_CreatePSF_XYZIBg", static_cast<PSF*>(nullptr), [&] {
    // Has to precede the dereference below: reading through null is undefined behavior, not an
    // exception that Guarded could catch.
    pinpoint::RequireNotNull(calibration, "calibration");
    return Release(pinpoint::CreateGaussPSF_XYZIBg(roisize, *calibration, cuda));
  });
}

PSF* Gauss_CreatePSF_XYIBgSigmaFit(int roisize, float initialSigma, bool cuda) {
  return pinpoint::api::Guarded("Gauss_CreatePSF_XYIBgSigmaFit", static_cast<PSF*>(nullptr), [&] {
    return Release(pinpoint::CreateGaussPSF_XYIBgSigma(roisize, initialSigma, cuda));
  });
}

PSF* Gauss_CreatePSF_XYIBgSigma(void) {
  // Fails on each call, with a message that names the factory to use. The explicit return type is
  // needed because a lambda that only throws would deduce void, which Guarded could not return as
  // a PSF pointer.
  return pinpoint::api::Guarded("Gauss_CreatePSF_XYIBgSigma", static_cast<PSF*>(nullptr), []() -> PSF* {
    throw std::runtime_error(
        "this factory offers no PSF; the one fitting sigma is Gauss_CreatePSF_XYIBgSigmaFit");
  });
}

PSF* FFTPupilPSF_Create(void) {
  // Also only throws, so callers get null and the message, and the lambda again has to state its
  // return type.
  return pinpoint::api::Guarded("FFTPupilPSF_Create", static_cast<PSF*>(nullptr), []() -> PSF* {
    throw std::runtime_error("no pupil-function PSF is offered");
  });
}

PSF* PSF_WrapCUDA_PSF(CUDA_PSF* psf) {
  return pinpoint::api::Guarded("PSF_WrapCUDA_PSF", static_cast<PSF*>(nullptr), [&]() -> PSF* {
    // Comes before ownership is taken, so a null handle fails with an error and is never wrapped.
    pinpoint::RequireHandle(psf, "CUDA_PSF");
    std::unique_ptr<pinpoint::CUDA_PSF> owned(psf);  // ours from here on, even if wrapping fails
    // The wrapper now holds the CUDA_PSF. The caller must neither use nor delete the handle it
    // passed in, even when this export returns null, because a failure while wrapping destroys it
    // as well.
    return Release(std::make_unique<pinpoint::CUDA_PSF_Wrapper>(std::move(owned)));
  });
}

// Does nothing when called. It is the one export here without Guarded, as an empty body cannot
// throw.
void PSF_DrawSpots(void) {}

}  // extern "C"
