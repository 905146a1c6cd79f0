#include "io/AtomicFile.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "io/ProtectedInputs.h"

namespace pinpoint::cli {
namespace {

// The open temporaries, in storage the signal handler can read without allocating or locking:
// a slot's path is written before it is marked used, and the handler only reads used slots.
constexpr int kSlots = 64;
constexpr size_t kMaxPath = 4096;
struct TemporarySlot {
  std::atomic<bool> used{false};
  char path[kMaxPath];
};
TemporarySlot temporaries[kSlots];
std::mutex claimMutex;  // between threads creating files; the handler does not take it
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads the slots");

extern "C" void RemoveTemporariesAndReraise(int signal) {
  for (TemporarySlot& slot : temporaries)
    if (slot.used.load()) unlink(slot.path);
  std::signal(signal, SIG_DFL);
  std::raise(signal);  // delivered with the default action once the handler returns
}

void InstallSignalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int signal : {SIGINT, SIGTERM}) {
      struct sigaction current {};
      sigaction(signal, nullptr, &current);
      if (current.sa_handler == SIG_IGN) continue;  // started ignoring it (nohup): keep ignoring
      struct sigaction action {};
      action.sa_handler = RemoveTemporariesAndReraise;
      sigemptyset(&action.sa_mask);
      sigaction(signal, &action, nullptr);
    }
  });
}

int RegisterTemporary(const std::string& path) {
  if (path.size() >= kMaxPath) return -1;
  std::lock_guard<std::mutex> lock(claimMutex);
  for (int i = 0; i < kSlots; ++i) {
    if (temporaries[i].used.load()) continue;
    std::memcpy(temporaries[i].path, path.c_str(), path.size() + 1);
    temporaries[i].used.store(true);
    return i;
  }
  return -1;  // more open outputs than slots: this one is still removed on every other path
}

void ReleaseTemporary(int slot) {
  if (slot >= 0) temporaries[slot].used.store(false);
}

mode_t CurrentUmask() {
  static std::mutex mutex;  // umask can only be read by setting it
  std::lock_guard<std::mutex> lock(mutex);
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

AtomicFile::AtomicFile(std::string target) : target_(std::move(target)) {
  const std::string input = ProtectedInputAt(target_);
  if (!input.empty())
    throw std::runtime_error("the output " + target_ + " is the input " + input +
                             "; choose another output name");
  InstallSignalHandlers();
  size_t slash = target_.find_last_of('/');
  std::string dir = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  std::string pattern = dir + "." + name + ".XXXXXX";
  int fd = mkstemp(pattern.data());
  if (fd < 0)
    throw std::runtime_error(target_ + ": cannot create a file in its folder (" +
                             std::strerror(errno) + ")");
  slot_ = RegisterTemporary(pattern);
  // mkstemp creates the file private to its owner; the finished file gets the usual permissions.
  const int chmodFailed = fchmod(fd, 0666 & ~CurrentUmask());
  const int error = errno;
  close(fd);
  temp_ = pattern;
  if (chmodFailed) {
    std::remove(temp_.c_str());
    ReleaseTemporary(slot_);
    throw std::runtime_error(target_ + ": cannot set its permissions (" + std::strerror(error) + ")");
  }
}

AtomicFile::~AtomicFile() {
  if (!committed_) std::remove(temp_.c_str());
  ReleaseTemporary(slot_);
}

void AtomicFile::Commit() {
  if (std::rename(temp_.c_str(), target_.c_str()) != 0)
    throw std::runtime_error(target_ + ": cannot write (" + std::strerror(errno) + ")");
  committed_ = true;
  ReleaseTemporary(slot_);
  slot_ = -1;
}

}  // namespace pinpoint::cli
