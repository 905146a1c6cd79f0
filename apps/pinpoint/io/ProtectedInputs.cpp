/*
 * Keeps a process-wide list of input files and tells whether a path leads to one of them. Noting
 * does nothing until ProtectInputs has been called, so that call must precede the loads it is
 * meant to cover. One mutex guards the flag and the list.
 */
#include "io/ProtectedInputs.h"

#include <mutex>
#include <sys/stat.h>
#include <vector>

namespace pinpoint::cli {
namespace {

struct Input {
  std::string path;
  dev_t device;
  ino_t inode;
};

struct Registry {
  std::mutex mutex;
  bool on = false;
  std::vector<Input> inputs;
};

Registry& Inputs() {
  static Registry registry;
  return registry;
}

}  // namespace

void ProtectInputs() {
  std::lock_guard<std::mutex> lock(Inputs().mutex);
  Inputs().on = true;
}

void NoteInput(const std::string& path) {
  Registry& r = Inputs();
  std::lock_guard<std::mutex> lock(r.mutex);
  struct stat st {};
  if (r.on && stat(path.c_str(), &st) == 0) r.inputs.push_back({path, st.st_dev, st.st_ino});
}

// Compares device and inode, so a link to an input matches as well; the result is the path under
// which the input was noted.
std::string ProtectedInputAt(const std::string& path) {
  Registry& r = Inputs();
  std::lock_guard<std::mutex> lock(r.mutex);
  struct stat st {};
  if (!r.on || stat(path.c_str(), &st) != 0) return "";
  for (const Input& in : r.inputs)
    if (in.device == st.st_dev && in.inode == st.st_ino) return in.path;
  return "";
}

}  // namespace pinpoint::cli
