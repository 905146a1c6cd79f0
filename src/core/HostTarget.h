#pragma once
// The host's hot loops compiled for several instruction sets, one of them chosen at first use.
//
// RunHostItems(n, body) runs body(i) for i in [0, n) on the worker pool, as Kernel1D's host path
// does, with the code of `body` compiled for the best host target the CPU supports: the x86-64
// baseline, x86-64-v3 (AVX2) or x86-64-v4 (AVX-512). Every target computes the baseline's results
// to the bit (the same lanes and order of operations; cmake/PinpointHostTargets.cmake), only
// faster where the wider instructions allow. Each target's copy lives in its own
// namespace, X
// cmake/PinpointSubsystem.cmake), which list every body type with PINPOINT_HOST_ITEMS
// (core/HostTargetUnit.h); a body that is not listed fails to link. The body is passed by
// reference from baseline code to the target's code, so its members must not depend on the target
// (pointers, counts and settings, never lanes).
//
// The target is chosen once, on the first call that needs it, from Highway's detection of the CPU
// and the operating system's support. PINPOINT_HOST_TARGET=x86-64|x86-64-v3|x86-64-v4 in the
// environment asks for a lower one (a higher one than the CPU supports is not taken). A build
// with PINPOINT_HOST_ARCH set, or for another processor family, has the baseline target only,
// compiled for that architecture.

#include "core/ArgumentChecks.h"

namespace pinpoint {

enum class HostTarget { kBaseline = 0, kX86_64_V3 = 1, kX86_64_V4 = 2 };
constexpr int kHostTargetCount = 3;

// "x86-64", "x86-64-v3", "x86-64-v4" (the baseline is PINPOINT_HOST_ARCH when that is set).
const char* HostTargetName(HostTarget target);
// Compiled into this build and runnable on this CPU.
bool HostTargetSupported(HostTarget target);
// The target the host kernels run on.
HostTarget ActiveHostTarget();
// For tests: the host kernels run on `target` from the next call on. Throws std::invalid_argument
// for a target that is not supported.
void SetHostTargetForTesting(HostTarget target);

namespace host_target_baseline {
template <typename Body>
void RunItems(int n, const Body& body);
}
#if defined(PINPOINT_HOST_TARGETS_X86)
namespace host_target_v3 {
template <typename Body>
void RunItems(int n, const Body& body);
}
namespace host_target_v4 {
template <typename Body>
void RunItems(int n, const Body& body);
}
#endif

template <typename Body>
void RunHostItems(int n, const Body& body) {
  RequireNotNegative(n, "host item count");
  if (n == 0) return;
  switch (ActiveHostTarget()) {
#if defined(PINPOINT_HOST_TARGETS_X86)
    case HostTarget::kX86_64_V4:
      return host_target_v4::RunItems(n, body);
    case HostTarget::kX86_64_V3:
      return host_target_v3::RunItems(n, body);
#endif
    default:
      return host_target_baseline::RunItems(n, body);
  }
}

}  // namespace pinpoint
