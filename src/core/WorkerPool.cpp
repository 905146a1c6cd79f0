/*
 * Hands out a per-thread flag, initially false, that callers change through the reference.
 */
#include "core/WorkerPool.h"

namespace pinpoint::detail {

bool& SerialOnThisThread() {
  thread_local bool serial = false;
  return serial;
}

}  // namespace pinpoint::detail
