#pragma once
// Device tests run on the emulated device in the host build and skip in the cuda build when no GPU
// (or driver) is present.

#include "core/device/Runtime.h"

#include <gtest/gtest.h>

#define PINPOINT_REQUIRE_DEVICE()                                          \
  do {                                                                     \
    if (!::pinpoint::device::DeviceAvailable()) GTEST_SKIP() << "no device"; \
  } while (0)
