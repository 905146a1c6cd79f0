#pragma once
// Included by the host-kernel units only (the sources in a subsystem's host_kernels/ folder): they
// are compiled once per host target with that target's -march and PINPOINT_HOST_TARGET_NS naming the
// target's namespace, and list their body types with
//
//   PINPOINT_HOST_ITEMS(Body)        (at global scope; Body fully qualified)
//
// which instantiates the target's RunItems<Body> (core/HostTarget.h). Every other symbol of such a
// unit is made local to the target's object when it is built, so the copies that the compiler
// makes of inline functions and templates for one target never stand in for another's.

#include "core/HostDispatch.h"
#include "core/HostTarget.h"

#if !defined(PINPOINT_HOST_TARGET_NS)
#error "host-kernel units belong in a host_kernels/ folder, whose build names the target"
#endif

namespace pinpoint::PINPOINT_HOST_TARGET_NS {
template <typename Body>
void RunItems(int n, const Body& body) {
  detail::HostParallelFor(n, body);
}
}  // namespace pinpoint::PINPOINT_HOST_TARGET_NS

#define PINPOINT_HOST_ITEMS(...) \
  template void pinpoint::PINPOINT_HOST_TARGET_NS::RunItems<__VA_ARGS__>(int, const __VA_ARGS__&);
