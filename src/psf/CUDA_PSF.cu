#include "psf/CUDA_PSF.h"

#include "core/Dispatch.h"

#include <algorithm>
#include <stdexcept>

namespace pinpoint {
namespace {

struct DoNothingPerSpot {
  PINPOINT_HD void operator()(int) const {}
};

}  // namespace

CUDA_PSF::~CUDA_PSF() = default;

void CUDA_PSF::SetMaxSpots(int n) {
  if (n < 0) throw std::invalid_argument("SetMaxSpots: negative spot count");
  // Allocate first: if either buffer fails, the new record (and whatever it holds) goes and the
  // previous scratch stays in place.
  auto fresh = std::make_unique<Scratch>();
  fresh->derivatives.Init(size_t(ThetaSize()) * SampleCount() * n);
  fresh->expectedValues.Init(size_t(SampleCount()) * n);
  scratch = std::move(fresh);
  maxSpots = n;
}

// Evaluates the derivatives at whatever theta holds, maxIterations times; sample, initial,
// iterations and trace are not touched. The scratch grows to numspots spots when it is smaller, so
// the derivative evaluations never write past it.
void CUDA_PSF::MLE(const float* /*sample*/, const float* constants, const int* roipos,
                   const float* /*initial*/, float* theta, int* /*iterations*/, int numspots,
                   int maxIterations, float /*levMarLambda*/, float* /*trace*/,
                   int /*traceBufLen*/, device::Stream stream) {
  if (!scratch || maxSpots < numspots) SetMaxSpots(std::max(maxSpots, numspots));
  if (maxIterations <= 0 || numspots <= 0) return;
  for (int i = 0; i < maxIterations; ++i) {
    Derivatives(scratch->derivatives.ptr(), scratch->expectedValues.ptr(), theta, constants, roipos,
                numspots, stream);
    CUDA_LambdaKernel(numspots, DoNothingPerSpot{}, 0, stream);
  }
}

void CUDA_PSF::MLEResults(const float*, const float*, const int*, const float*, void*, int, int,
                          float, float*, int, device::Stream) {
  throw std::logic_error("this device PSF computes no fit results");
}

}  // namespace pinpoint
