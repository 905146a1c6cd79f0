#include "io/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace pinpoint::cli {

AtomicFile::AtomicFile(std::string target) : target_(std::move(target)) {
  size_t slash = target_.find_last_of('/');
  std::string dir = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  std::string pattern = dir + "." + name + ".XXXXXX";
  int fd = mkstemp(pattern.data());
  if (fd < 0)
    throw std::runtime_error(target_ + ": cannot create a file in its folder (" +
                             std::strerror(errno) + ")");
  // mkstemp creates the file private to its owner; the finished file gets the usual permissions.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  close(fd);
  temp_ = pattern;
}

AtomicFile::~AtomicFile() {
  if (!committed_) std::remove(temp_.c_str());
}

void AtomicFile::Commit() {
  if (std::rename(temp_.c_str(), target_.c_str()) != 0)
    throw std::runtime_error(target_ + ": cannot write (" + std::strerror(errno) + ")");
  committed_ = true;
}

}  // namespace pinpoint::cli
