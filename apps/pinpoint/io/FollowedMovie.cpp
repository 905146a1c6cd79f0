#include "io/FollowedMovie.h"

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#ifdef __linux__
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

namespace pinpoint::cli {
namespace {

using Clock = std::chrono::steady_clock;
// How often the file is looked at while no new frame is there.
constexpr auto kPollInterval = std::chrono::milliseconds(50);
// After the camera software closes a file of a series that may go on in another file, how long
// the follower waits for that file to appear before it takes the close as the movie's end.
constexpr auto kContinuationWait = std::chrono::milliseconds(500);

struct FileState {
  off_t size = -1;
  long long modifiedNs = -1;
  bool operator!=(const FileState& o) const { return size != o.size || modifiedNs != o.modifiedNs; }
};

FileState StateOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) return {};
  return {st.st_size, (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

// The file being written and the file the movie would go on in: a change of either is news.
struct SeriesState {
  FileState growing, next;
  bool operator!=(const SeriesState& o) const { return growing != o.growing || next != o.next; }
};

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The files of a folder that a writer closed, as the OS reports them (Linux: inotify's
// IN_CLOSE_WRITE on the folder, so files of a series that do not exist yet are covered too).
// Where that is not to be had (another OS, no inotify instance or watch left), it reports none
// and the follower ends by the quiet time alone.
class CloseWatch {
 public:
  explicit CloseWatch(const std::string& folder) {
#ifdef __linux__
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE) < 0) {
      close(fd_);
      fd_ = -1;
    }
#else
    (void)folder;
#endif
  }
  ~CloseWatch() {
#ifdef __linux__
    if (fd_ >= 0) close(fd_);
#endif
  }
  CloseWatch(const CloseWatch&) = delete;
  CloseWatch& operator=(const CloseWatch&) = delete;

  // Waits up to `wait` for news of a close (sleeps where there is no watch), and takes it.
  void Wait(Clock::duration wait) {
#ifdef __linux__
    if (fd_ >= 0) {
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, int(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
      Take();
      return;
    }
#endif
    std::this_thread::sleep_for(wait);
  }

  // Whether a writer closed the file of this name since the watch began.
  bool Closed(const std::string& name) {
    Take();
    return closed_.count(name) > 0;
  }

 private:
  void Take() {
#ifdef __linux__
    if (fd_ < 0) return;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got <= 0) return;  // nothing more (EAGAIN), or the watch is gone
      for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_CLOSE_WRITE) && event->len > 0) closed_.insert(std::string(event->name));
        at += ssize_t(sizeof(inotify_event)) + ssize_t(event->len);
      }
    }
#endif
  }

  int fd_ = -1;
  std::set<std::string> closed_;
};

class FollowedMovie : public MovieReader {
 public:
  FollowedMovie(const std::string& path, MovieOpener open, double quietSeconds)
      : path_(path), open_(std::move(open)),
        quiet_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(quietSeconds))),
        watch_(FolderOf(path)) {
    seen_ = Now();
    while (!Reopen()) {
      const Look look = Wait();
      if (look == Look::Changed) continue;
      Reopen();  // the last change may have come with no change of size or time since
      if (!movie_) throw MovieError(lastError_.empty() ? path_ + ": holds no complete frame" : lastError_);
      if (look == Look::Closed) EndAtClose();
      return;
    }
  }

  const MovieInfo& Info() const override { return info_; }

  void ReadFrame(int index, void* pixels) override { movie_->ReadFrame(index, pixels); }
  void ReadFrames(int first, int count, void* pixels) override { movie_->ReadFrames(first, count, pixels); }

  bool WaitForFrames(int count) override {
    while (count > info_.frames) {
      if (Complete() || closed_) return false;
      if (Refresh()) continue;
      const Look look = Wait();
      if (look == Look::Changed) continue;
      if (look == Look::Closed) {
        EndAtClose();
        continue;
      }
      Refresh();  // the last change may have come with no change of size or time since
      if (count <= info_.frames) return true;
      NoteLastError();
      return false;
    }
    return true;
  }

 private:
  enum class Look { Changed, Quiet, Closed };

  bool Complete() const { return info_.declaredFrames > 0 && info_.frames >= info_.declaredFrames; }

  std::string Growing() const {
    const std::string file = movie_ ? movie_->GrowingFile() : "";
    return file.empty() ? path_ : file;
  }

  SeriesState Now() const { return {StateOf(Growing()), StateOf(movie_ ? movie_->NextFile() : "")}; }

  void NoteLastError() {
    if (!lastError_.empty() && info_.truncation.empty()) info_.truncation = lastError_;
  }

  // Waits for the file being written to change; Quiet when it stays unchanged for the quiet
  // time, Closed when its writer closed it (and it has not changed since last looked at).
  Look Wait() {
    for (;;) {
      const SeriesState now = Now();
      if (now != seen_) {
        seen_ = now;
        lastChange_ = Clock::now();
        return Look::Changed;
      }
      if (watch_.Closed(NameOf(Growing()))) return Look::Closed;
      if (Clock::now() - lastChange_ >= quiet_) return Look::Quiet;
      watch_.Wait(kPollInterval);
    }
  }

  // The writer closed the file being written: the frames it holds now are taken, and the movie
  // ends there, unless they lead on to another file (the next file of an OME-XML series), or
  // the series may go on in a continuation file that then appears.
  void EndAtClose() {
    const std::string closedFile = Growing();
    while (Refresh()) {
    }
    if (Growing() != closedFile) return;
    const std::string next = movie_ ? movie_->NextFile() : "";
    if (!next.empty()) {
      const auto until = Clock::now() + std::min(quiet_, Clock::duration(kContinuationWait));
      while (Clock::now() < until && StateOf(next).size < 0) std::this_thread::sleep_for(kPollInterval);
      if (StateOf(next).size >= 0) {  // the series goes on: a later look takes the new file
        std::this_thread::sleep_for(kPollInterval);
        return;
      }
    }
    closed_ = true;
    NoteLastError();
  }

  // Takes what the file holds now: the reader reads on from where it was where it can, else the
  // file is opened anew. True when it then holds more frames than before.
  bool Refresh() {
    if (!movie_) return Reopen();
    Growth growth = Growth::Reopen;
    try {
      growth = movie_->Grow();
    } catch (const MovieError& e) {
      lastError_ = e.what();
      return false;
    }
    if (growth == Growth::Reopen) return Reopen();
    lastError_.clear();
    const int before = info_.frames;
    info_ = movie_->Info();
    return info_.frames > before;
  }

  // Opens the file as it is now; true when it then holds more frames than before.
  bool Reopen() {
    std::unique_ptr<MovieReader> next;
    try {
      next = open_();
      lastError_.clear();
    } catch (const MovieError& e) {
      lastError_ = e.what();  // a page being written: the next change may complete it
      return false;
    }
    const MovieInfo& info = next->Info();
    if (movie_ && (info.width != info_.width || info.height != info_.height || info.type != info_.type))
      throw MovieError(path_ + ": the frames written later are " + std::to_string(info.width) + "x" +
                       std::to_string(info.height) + " " + PixelTypeName(info.type) + ", the first ones " +
                       std::to_string(info_.width) + "x" + std::to_string(info_.height) + " " +
                       PixelTypeName(info_.type));
    if (movie_ && info.frames <= info_.frames) return false;
    movie_ = std::move(next);
    info_ = info;
    return true;
  }

  std::string path_;
  MovieOpener open_;
  Clock::duration quiet_;
  CloseWatch watch_;  // set up before the file is first opened, so no close goes unseen
  std::unique_ptr<MovieReader> movie_;
  MovieInfo info_;
  SeriesState seen_;
  Clock::time_point lastChange_ = Clock::now();
  std::string lastError_;
  bool closed_ = false;  // the writer closed the last file: no frame comes after those taken
};

}  // namespace

std::unique_ptr<MovieReader> FollowMovie(const std::string& path, MovieOpener open, double quietSeconds) {
  return std::make_unique<FollowedMovie>(path, std::move(open), quietSeconds);
}

}  // namespace pinpoint::cli
