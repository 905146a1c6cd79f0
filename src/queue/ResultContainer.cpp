/*
 * Holds the lock in a heap object, as lock_guard cannot move.
 */
#include "queue/ResultContainer.h"

namespace pinpoint {

ResultContainerBase::ResultLock ResultContainerBase::GetResultLock() {
  return std::make_unique<std::lock_guard<std::mutex>>(resultMutex_);
}

}  // namespace pinpoint
