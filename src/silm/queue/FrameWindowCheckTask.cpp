/*
 * Decides for each stream frame whether the window of frames ending at it can be processed.
 * Execute returns false while the window would begin before frame 0 and true once the earlier
 * frames are all found; otherwise it throws, listing the gaps through FormatFrameList.
 */
#include "silm/queue/FrameWindowCheckTask.h"

#include "core/ArgumentChecks.h"
#include "core/StringUtil.h"

#include <stdexcept>

namespace pinpoint {

FrameWindowCheckTask::FrameWindowCheckTask(int frameWindow, IFrameSource* frames)
    : frameWindow_(frameWindow), frames_(frames) {
  RequireNotNull(frames, "frame source");
  RequireAtLeast(frameWindow, 1, "frameWindow");
}

// With a window of 4, frame 2 would start at -1 and is skipped; frame 3 is the first with a full
// window, 0 to 3.
bool FrameWindowCheckTask::Execute(IComputeTaskManager* tm, int streamIndex) {
  const int frame = tm->GetStreamFrameNumber(streamIndex);
  const int first = frame - frameWindow_ + 1;
  if (first < 0) return false;
  std::vector<int> missing;
  // Stops short of the current frame, which is not looked up.
  for (int f = first; f < frame; ++f)
    if (!frames_->GetFrame(f)) missing.push_back(f);
  if (missing.empty()) return true;
  // Counted before the throw so that the message includes this window.
  ++droppedWindows_;
  throw std::runtime_error(
      SPrintf("its window lost %s (pushed after it, or released before it arrived: frames must be "
              "pushed in order); %d window%s dropped so far",
              FormatFrameList(missing).c_str(), droppedWindows_, droppedWindows_ == 1 ? "" : "s"));
}

// Expects ascending numbers, since only a step of exactly 1 extends a run: 3, 4, 5, 9 becomes
// "frames 3-5, 9".
std::string FormatFrameList(const std::vector<int>& frames) {
  std::string text = frames.size() == 1 ? "frame " : "frames ";
  for (size_t i = 0; i < frames.size();) {
    size_t last = i;
    while (last + 1 < frames.size() && frames[last + 1] == frames[last] + 1) ++last;
    if (i > 0) text += ", ";
    text += last > i ? SPrintf("%d-%d", frames[i], frames[last]) : SPrintf("%d", frames[i]);
    i = last + 1;
  }
  return text;
}

}  // namespace pinpoint
