#pragma once
// Emulated device only: lets device-layer primitives check their arguments the way the emulated
// copies do.

#include <cstddef>

namespace pinpoint::device::detail {

// True when [ptr, ptr + bytes) lies inside one live device allocation.
bool IsDeviceRange(const void* ptr, size_t bytes);

}  // namespace pinpoint::device::detail
