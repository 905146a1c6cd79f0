#pragma once
// Test hook shared by both runtime implementations: makes the calling thread's next launches fail
// as the runtime refuses a bad launch, so the code that examines a launch's result can be tested.

namespace pinpoint::device {

namespace detail {
inline int& ArmedLaunchFailures() {
  thread_local int count = 0;
  return count;
}

// Called by every launch: true when this one must fail.
inline bool NextLaunchFails() {
  int& count = ArmedLaunchFailures();
  if (count <= 0) return false;
  --count;
  return true;
}
}  // namespace detail

namespace testing {
// The next `count` launches issued by the calling thread fail at launch with
// kErrorInvalidConfiguration (recorded as that thread's last error) and run nothing; other
// threads' launches are unaffected. FailNextLaunches(0) disarms.
inline void FailNextLaunches(int count) { detail::ArmedLaunchFailures() = count; }
}  // namespace testing

}  // namespace pinpoint::device
