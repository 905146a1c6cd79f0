#pragma once
// The one exception type for device failures, and the launch-error check.

#include "core/device/Runtime.h"

#include <stdexcept>
#include <string>

namespace pinpoint {

// Device failures: allocation ("DeviceVector<%s> Init %d elements failed"), launch errors
// ("CUDA error: %s\n"), FFT plan errors.
class DeviceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raises DeviceError("CUDA error: <runtime text>\n") unless `error` is success. Callers pass the
// result of device::GetLastError() right after a launch.
void CheckCUDAError(device::Error error);

}  // namespace pinpoint
