#pragma once
// The first task of the structured-illumination queue. Frame n is fitted with the frames of its
// window n - W + 1 ... n (W = frameWindow), so all of them must be held when it starts:
//
//  - frames before the first full window (n < W - 1) have no window and are abandoned without an
//    error, as they always were;
//  - a window that misses frames cannot be fitted. With frames pushed out of order (several
//    pushing threads, say) a frame may start before an older frame of its window has arrived, or
//    arrive after the frames before it were released. Such a frame is abandoned with an error
//    that names it, the frames its window lost and the number of windows dropped so far, so that
//    the dropped windows show on the queue's error instead of disappearing.
//
// Frames pushed in order never lose a window frame: the queue uploads them in push order and keeps
// every frame that a frame still to come can read.

#include "queue/QueueInterfaces.h"

#include <string>
#include <vector>

namespace pinpoint {

class FrameWindowCheckTask : public IComputeTask {
 public:
  // Throws std::invalid_argument for a null frame source or a window below 1.
  FrameWindowCheckTask(int frameWindow, IFrameSource* frames);

  bool Execute(IComputeTaskManager* tm, int streamIndex) override;
  const char* GetName() override { return "Frame Window Check"; }

 private:
  int frameWindow_;
  IFrameSource* frames_;
  int droppedWindows_ = 0;  // only the scheduler thread calls Execute
};

// "frame 7", "frames 7-9", "frames 3, 7-9": ascending frame numbers, runs as ranges.
std::string FormatFrameList(const std::vector<int>& frames);

}  // namespace pinpoint
