#pragma once
// The operations of a host PSF object (PSFImpl.h) of one model, for the units beside this header:
// one unit per model, compiled once per host target (core/HostTargetUnit.h). One model per unit
// keeps the compiler's inlining of the model's pixel loops what it is in a unit of that model alone.

#include "core/HostTargetUnit.h"
#include "psf/PSFModelTraits.h"
#include "psf/PSFSpotOps.h"
#include "psf/host_kernels/PSFModels.h"

#define PINPOINT_PSF_OPS(...)                                                       \
  static_assert(pinpoint::kPSFOnHostTargets<__VA_ARGS__>, "listed in PSFModels.h"); \
  PINPOINT_HOST_ITEMS(pinpoint::FisherMatrixOp<__VA_ARGS__>)                        \
  PINPOINT_HOST_ITEMS(pinpoint::ExpectedValueOp<__VA_ARGS__>)                       \
  PINPOINT_HOST_ITEMS(pinpoint::DerivativesOp<__VA_ARGS__>)                         \
  PINPOINT_HOST_ITEMS(pinpoint::MLEOp<__VA_ARGS__>)                                 \
  PINPOINT_HOST_ITEMS(pinpoint::MLEResultsOp<__VA_ARGS__>)
