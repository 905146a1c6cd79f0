#pragma once
// Progress of a long command on stderr: a bar redrawn in place (frames, frames/s, localizations,
// time left) when stderr is a terminal, one line per tenth of the work otherwise (logs, pipes),
// nothing when quiet. With a delay, nothing is shown until the command has run that long (a
// short run stays silent), and Finish shows the last line only when something was shown.

#include <chrono>
#include <cstdio>
#include <string>

namespace pinpoint::cli {

class Progress {
 public:
  Progress(long total, bool quiet, std::FILE* out = stderr);
  // `counted`: what the second number counts ("localizations", "emitters on", ...).
  Progress(long total, bool quiet, const char* counted, double delaySeconds, std::FILE* out = stderr);
  void Update(long done, long localizations);
  void Finish(long done, long localizations);
  double ElapsedSeconds() const;
  // The processor time of the whole process (user + system, every thread) since construction
  // over the wall time: how many cores the command kept busy on average.
  double CoresUsed() const;

 private:
  std::string Line(long done, long localizations) const;

  long total_;
  bool quiet_, terminal_;
  std::FILE* out_;
  std::chrono::steady_clock::time_point start_, lastDraw_;
  double startCpuSeconds_;
  int lastTenth_ = 0;
  const char* counted_ = "localizations";
  double delaySeconds_ = 0;
  bool shown_ = false;
};

}  // namespace pinpoint::cli
