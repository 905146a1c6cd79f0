// The choice of the host target (see HostTarget.h).

#include "core/HostTarget.h"

#include <hwy/targets.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace pinpoint {
namespace {

constexpr HostTarget kTargets[kHostTargetCount] = {HostTarget::kBaseline, HostTarget::kX86_64_V3,
                                                   HostTarget::kX86_64_V4};

bool Supported(HostTarget target) {
  if (target == HostTarget::kBaseline) return true;
#if defined(PINPOINT_HOST_TARGETS_X86)
  // Highway's AVX2 target needs what x86-64-v3 adds (AVX2, FMA, BMI1/2, F16C, LZCNT) and the
  // operating system's YMM state; its AVX3 target AVX-512 F/VL/DQ/BW with the ZMM state.
  const int64_t cpu = hwy::SupportedTargets();
  if (target == HostTarget::kX86_64_V3) return (cpu & HWY_AVX2) != 0;
  if (target == HostTarget::kX86_64_V4) return (cpu & HWY_AVX3) != 0;
#endif
  return false;
}

HostTarget Best() {
  HostTarget best = HostTarget::kBaseline;
  for (HostTarget t : kTargets)
    if (Supported(t)) best = t;
  return best;
}

// The best supported target, or the one PINPOINT_HOST_TARGET names when that is lower.
HostTarget Initial() {
  HostTarget target = Best();
  if (const char* wanted = std::getenv("PINPOINT_HOST_TARGET"))
    for (HostTarget t : kTargets)
      if (std::strcmp(wanted, HostTargetName(t)) == 0 && int(t) < int(target)) target = t;
  return target;
}

std::atomic<int> testTarget{-1};

}  // namespace

const char* HostTargetName(HostTarget target) {
  switch (target) {
    case HostTarget::kBaseline:
#if defined(PINPOINT_HOST_ARCH_NAME)
      return PINPOINT_HOST_ARCH_NAME;
#else
      return "x86-64";
#endif
    case HostTarget::kX86_64_V3:
      return "x86-64-v3";
    case HostTarget::kX86_64_V4:
      return "x86-64-v4";
  }
  return "unknown";
}

bool HostTargetSupported(HostTarget target) { return Supported(target); }

HostTarget ActiveHostTarget() {
  static const HostTarget chosen = Initial();
  const int forced = testTarget.load(std::memory_order_relaxed);
  return forced >= 0 ? HostTarget(forced) : chosen;
}

void SetHostTargetForTesting(HostTarget target) {
  if (!Supported(target))
    throw std::invalid_argument(std::string("host target ") + HostTargetName(target) +
                                " is not supported here");
  testTarget.store(int(target), std::memory_order_relaxed);
}

}  // namespace pinpoint
