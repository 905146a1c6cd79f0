#pragma once
// Output files written in place of a final path only once complete: data goes to a hidden
// temporary file in the same folder (so the final rename cannot cross file systems), which Commit
// renames over the target. Destroyed without Commit, the temporary is removed and the target stays
// as it was; so it is when the process is stopped by SIGINT or SIGTERM, whose handlers (installed
// with the first AtomicFile) remove every open temporary before the signal takes its usual effect.
// The finished file gets the permissions a plain open() would give it (0666 less the umask).
// A target that is an input of the run (see ProtectedInputs.h) is refused.

#include <string>

namespace pinpoint::cli {

class AtomicFile {
 public:
  explicit AtomicFile(std::string target);  // throws std::runtime_error naming the target
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  const std::string& Target() const { return target_; }
  const std::string& TempPath() const { return temp_; }
  void Commit();  // throws std::runtime_error naming the target

 private:
  std::string target_;
  std::string temp_;
  int slot_ = -1;  // where the signal handlers find the temporary (-1: not registered)
  bool committed_ = false;
};

}  // namespace pinpoint::cli
