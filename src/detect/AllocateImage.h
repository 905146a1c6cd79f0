#pragma once
// Pitched image allocation that reports its failure (DeviceImage::Init, like the runtime's pitched
// allocation, leaves a null image instead).

#include "core/DeviceError.h"
#include "core/DeviceImage.h"
#include "core/StringUtil.h"

namespace pinpoint {

// Allocates width x height pixels (nothing when either is <= 0); throws DeviceError naming `what`
// when the allocation fails, with the runtime's error state cleared so that it does not resurface
// as the error of a later launch.
inline void AllocateImage(DeviceImage<float>& image, int width, int height, const char* what) {
  image.Init(width, height);
  if (image.data || width <= 0 || height <= 0) return;
  device::GetLastError();
  throw DeviceError(SPrintf("%s: allocation of a %d x %d image failed", what, width, height));
}

}  // namespace pinpoint
