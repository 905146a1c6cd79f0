/*
 * Turns a failed runtime status into a DeviceError carrying the runtime's text.
 */
#include "core/DeviceError.h"

#include "core/StringUtil.h"

namespace pinpoint {

void CheckCUDAError(device::Error error) {
  if (error != device::kSuccess) throw DeviceError(SPrintf("CUDA error: %s\n", device::ErrorString(error)));
}

}  // namespace pinpoint
