#pragma once
// Progress of a long command on stderr: a bar redrawn in place (frames, frames/s, localizations,
// time left) when stderr is a terminal, one line per tenth of the work otherwise (logs, pipes),
// nothing when quiet.

#include <chrono>
#include <cstdio>
#include <string>

namespace pinpoint::cli {

class Progress {
 public:
  Progress(long total, bool quiet, std::FILE* out = stderr);
  void Update(long done, long localizations);
  void Finish(long done, long localizations);
  double ElapsedSeconds() const;

 private:
  std::string Line(long done, long localizations) const;

  long total_;
  bool quiet_, terminal_;
  std::FILE* out_;
  std::chrono::steady_clock::time_point start_, lastDraw_;
  int lastTenth_ = 0;
};

}  // namespace pinpoint::cli
