/*
 * Reports a long command's progress and measures its time and processor use. Update decides
 * whether something may be shown: not when quiet, not before the delay, and on a terminal at most
 * once per redraw interval. It and Finish both print the text that Line builds from the clock, the
 * counts and the total. Update sets shown_ and Finish reads it, so a delayed run that never showed
 * anything also ends silently.
 */
#include "Progress.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace pinpoint::cli {
namespace {
using Clock = std::chrono::steady_clock;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr int kBarWidth = 24;

double CpuSeconds() {
  rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + 1e-6 * double(t.tv_usec); };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string Duration(double seconds) {
  // Rounds to whole seconds before splitting, so 59.6 becomes 60 and prints as 1:00 rather than
  // 0:60.
  long s = long(seconds + 0.5);
  char text[32];
  if (s >= 3600) std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}
}  // namespace

// lastDraw_ starts one interval before start_, so the first Update on a terminal may draw at once.
Progress::Progress(long total, bool quiet, std::FILE* out)
    : total_(total), quiet_(quiet), terminal_(isatty(fileno(out))), out_(out),
      start_(Clock::now()), lastDraw_(start_ - kRedrawInterval), startCpuSeconds_(CpuSeconds()) {}

Progress::Progress(long total, bool quiet, const char* counted, double delaySeconds, std::FILE* out)
    : Progress(total, quiet, out) {
  counted_ = counted;
  delaySeconds_ = delaySeconds;
}

double Progress::ElapsedSeconds() const {
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

double Progress::CoresUsed() const {
  const double elapsed = ElapsedSeconds();
  return elapsed > 0 ? (CpuSeconds() - startCpuSeconds_) / elapsed : 0;
}

std::string Progress::Line(long done, long localizations) const {
  const double elapsed = ElapsedSeconds();
  const double rate = elapsed > 0 ? done / elapsed : 0;
  char text[160];
  std::string bar;
  if (terminal_ && total_ > 0) {
    // Capping the fraction at 1 keeps kBarWidth - filled from going negative when done exceeds the
    // total; a negative count would turn into a huge string length.
    int filled = int(kBarWidth * std::min(1.0, double(done) / total_));
    bar = "[" + std::string(filled, '#') + std::string(kBarWidth - filled, ' ') + "] ";
  }
  std::string eta = rate > 0 && total_ > done ? "  ETA " + Duration((total_ - done) / rate) : "";
  std::snprintf(text, sizeof text, "%ld/%ld frames  %.0f frames/s  %ld %s%s", done, total_, rate,
                localizations, counted_, eta.c_str());
  return bar + text;
}

void Progress::Update(long done, long localizations) {
  if (quiet_ || (!shown_ && ElapsedSeconds() < delaySeconds_)) return;
  shown_ = true;
  if (terminal_) {
    auto now = Clock::now();
    if (now - lastDraw_ < kRedrawInterval) return;
    lastDraw_ = now;
    // The escape sequence erases to the end of the line, so a shorter text leaves no tail of the
    // previous one.
    std::fprintf(out_, "\r%s\033[K", Line(done, localizations).c_str());
    std::fflush(out_);
    return;
  }
  // Integer division gives the tenth reached: 25 of 100 gives 2. The tenth at 10 is left to
  // Finish.
  int tenth = total_ > 0 ? int(10 * done / total_) : 0;
  if (tenth > lastTenth_ && tenth < 10) {
    lastTenth_ = tenth;
    std::fprintf(out_, "%s\n", Line(done, localizations).c_str());
  }
}

void Progress::Finish(long done, long localizations) {
  if (quiet_ || (delaySeconds_ > 0 && !shown_)) return;
  std::fprintf(out_, terminal_ ? "\r%s\033[K\n" : "%s\n", Line(done, localizations).c_str());
  std::fflush(out_);
}

}  // namespace pinpoint::cli
