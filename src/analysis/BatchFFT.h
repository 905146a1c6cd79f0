#pragma once
// Batched complex FFTs of host arrays, computed on the device: upload, one batched transform on the
// default stream, download, and for the normalised direction a scaling on the host.
//
// Arrays hold `batchCount` members one after another (2D members: height rows of width values).
// Zero counts do nothing; negative counts and null arrays (with something to transform) raise
// std::invalid_argument. Device failures raise DeviceError (see core/FFTPlan.h).

#include "core/Vector.h"

namespace pinpoint {

// forward: the unnormalised forward transform; otherwise the inverse transform divided by n.
void BatchFFT(const float2* src, float2* dst, int batchCount, int n, bool forward);

// forward: the unnormalised forward transform; otherwise the inverse transform divided by
// width x height.
void BatchFFT2(const float2* src, float2* dst, int batchCount, int width, int height,
               bool forward);

}  // namespace pinpoint
