#pragma once
// Output files written in place of a final path only once complete: data goes to a temporary file
// in the same folder (so the final rename cannot cross file systems), which Commit renames over the
// target. Destroyed without Commit, the temporary is removed and the target stays as it was.

#include <string>

namespace pinpoint::cli {

class AtomicFile {
 public:
  explicit AtomicFile(std::string target);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  const std::string& TempPath() const { return temp_; }
  void Commit();  // throws std::runtime_error naming the target

 private:
  std::string target_;
  std::string temp_;
  bool committed_ = false;
};

}  // namespace pinpoint::cli
