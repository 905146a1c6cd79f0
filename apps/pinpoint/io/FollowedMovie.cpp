#include "io/FollowedMovie.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace pinpoint::cli {
namespace {

using Clock = std::chrono::steady_clock;
// How often the file is looked at while no new frame is there.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

struct FileState {
  off_t size = -1;
  long long modifiedNs = -1;
  bool operator!=(const FileState& o) const { return size != o.size || modifiedNs != o.modifiedNs; }
};

FileState StateOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  return {st.st_size, (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

class FollowedMovie : public MovieReader {
 public:
  FollowedMovie(const std::string& path, MovieOpener open, double quietSeconds)
      : path_(path), open_(std::move(open)),
        quiet_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(quietSeconds))) {
    while (!Reopen()) {
      if (!Wait()) {
        Reopen();
        if (!movie_) throw MovieError(lastError_.empty() ? path_ + ": holds no complete frame" : lastError_);
        return;
      }
    }
  }

  const MovieInfo& Info() const override { return info_; }

  void ReadFrame(int index, void* pixels) override { movie_->ReadFrame(index, pixels); }
  void ReadFrames(int first, int count, void* pixels) override { movie_->ReadFrames(first, count, pixels); }

  bool WaitForFrames(int count) override {
    while (count > info_.frames) {
      if (Complete()) return false;
      if (Refresh()) continue;
      if (!Wait()) {
        Refresh();  // the last change may have come with no change of size or time since
        if (count <= info_.frames) return true;
        if (!lastError_.empty() && info_.truncation.empty()) info_.truncation = lastError_;
        return false;
      }
    }
    return true;
  }

 private:
  bool Complete() const { return info_.declaredFrames > 0 && info_.frames >= info_.declaredFrames; }

  // Waits for the file to change; false when it stays unchanged for the quiet time.
  bool Wait() {
    for (;;) {
      const FileState now = StateOf(path_);
      if (now != seen_) {
        seen_ = now;
        lastChange_ = Clock::now();
        return true;
      }
      if (Clock::now() - lastChange_ >= quiet_) return false;
      std::this_thread::sleep_for(kPollInterval);
    }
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
  std::unique_ptr<MovieReader> movie_;
  MovieInfo info_;
  FileState seen_ = StateOf(path_);
  Clock::time_point lastChange_ = Clock::now();
  std::string lastError_;
};

}  // namespace

std::unique_ptr<MovieReader> FollowMovie(const std::string& path, MovieOpener open, double quietSeconds) {
  return std::make_unique<FollowedMovie>(path, std::move(open), quietSeconds);
}

}  // namespace pinpoint::cli
