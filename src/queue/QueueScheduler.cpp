// The scheduler thread: hands ready frames to idle processing streams and steps every stream
// through the task chain. A stream's current task is finished only once the stream reports all its
// work complete, so Finish sees the device results of its Execute, and the next task's Execute sees
// what Finish left on the host.

#include "core/StringUtil.h"
#include "queue/ImageProcessingQueueBase.h"
#include "queue/QueueFrame.h"

#include <chrono>
#include <exception>

namespace pinpoint {

// Sleeps only when there is nothing to poll for: no stream holds a frame and no frame waits for a
// stream or is on its way there (pushed or uploading). Otherwise the next pass follows at once, so
// a stream's completion or a frame's arrival is seen without delay. A pass that failed sleeps too,
// so that a failure that repeats does not spin.
void ImageProcessingQueueBase::SchedulerLoop() {
  while (!stopRequested_.load()) {
    ReleasedFrames released;
    bool failed = false, streamsBusy = false;
    try {
      std::lock_guard<std::mutex> lock(streamsMutex_);
      streamsBusy = SchedulerPass(released);
    } catch (const std::exception& e) {
      ReportError(std::string("scheduler thread: ") + e.what());
      failed = true;
    }
    released.clear();  // outside the locks: freeing device memory waits for the device
    // While a stream is busy, the FIFOs' locks are left to the threads that fill them.
    if (failed || (!streamsBusy && IsIdle()))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    else
      std::this_thread::yield();
  }
}

// One round over the streams, in index order. True when a stream holds a frame afterwards.
//
// Ready frames go to the idle stream of lowest index: once an idle stream has found the ready FIFO
// empty, the streams after it take no frame in this pass, even if one arrives meanwhile; the next
// pass, which follows at once, hands it out from the first idle stream.
bool ImageProcessingQueueBase::SchedulerPass(ReleasedFrames& released) {
  bool busy = false, readyDrained = false;
  for (int i = 0; i < int(streams_.size()); ++i) {
    StreamState& state = streams_[size_t(i)];
    if (state.frameNumber >= 0) {
      const device::Error status = device::StreamQuery(state.stream);
      if (status == device::kErrorNotReady) {
        busy = true;
        continue;
      }
      if (state.abandoning) {
        device::GetLastError();
        CompleteStreamFrame(i, released);
      } else if (status == device::kSuccess) {
        FinishTask(i, released);
      } else {
        device::GetLastError();
        ReportError(SPrintf("frame %d: device work of task %d failed on stream %d: %s",
                            state.frameNumber, state.taskIndex, i, device::ErrorString(status)));
        CompleteStreamFrame(i, released);
      }
    }
    if (state.frameNumber >= 0) {
      StartTask(i);
    } else if (!readyDrained && TakeReadyFrame(i)) {
      if (tasks_.empty())
        CompleteStreamFrame(i, released);
      else
        StartTask(i);
    } else {
      readyDrained = true;
    }
    busy = busy || state.frameNumber >= 0;
  }
  return busy;
}

// Runs one task operation; an exception counts as "abandon the frame" and becomes the queue's
// error.
template <typename Call>
bool ImageProcessingQueueBase::RunTaskCall(int streamIndex, const char* operation, Call call) {
  const StreamState& state = streams_[size_t(streamIndex)];
  IComputeTask* task = tasks_[size_t(state.taskIndex)].task.get();
  try {
    return call(task);
  } catch (const std::exception& e) {
    ReportError(SPrintf("frame %d: task %d (%s) %s failed: ", state.frameNumber, state.taskIndex,
                        task->GetName(), operation) +
                e.what());
  } catch (...) {
    ReportError(SPrintf("frame %d: task %d (%s) %s failed with an unknown exception",
                        state.frameNumber, state.taskIndex, task->GetName(), operation));
  }
  return false;
}

// The device work of the stream's current task has completed: time it, call Finish, move on.
void ImageProcessingQueueBase::FinishTask(int streamIndex, ReleasedFrames& released) {
  StreamState& state = streams_[size_t(streamIndex)];
  const int k = state.taskIndex;
  Trace("completed task %d of frame %d on stream %d\n", k, state.frameNumber, streamIndex);
  float milliseconds = 0;
  if (device::EventElapsedTime(&milliseconds, state.taskStart, state.taskEnd) == device::kSuccess) {
    std::lock_guard<std::mutex> lock(timingMutex_);
    tasks_[size_t(k)].totalTime += milliseconds;
    tasks_[size_t(k)].runCount += 1;
  } else {
    device::GetLastError();
  }
  const bool keepGoing = RunTaskCall(
      streamIndex, "Finish", [&](IComputeTask* task) { return task->Finish(this, streamIndex); });
  state.taskIndex = k + 1;
  if (!keepGoing || state.taskIndex == int(tasks_.size()))
    CompleteStreamFrame(streamIndex, released);
}

void ImageProcessingQueueBase::StartTask(int streamIndex) {
  StreamState& state = streams_[size_t(streamIndex)];
  device::EventRecord(state.taskStart, state.stream);
  Trace("starting task %d on frame %d, stream %d\n", state.taskIndex, state.frameNumber,
        streamIndex);
  const bool started = RunTaskCall(
      streamIndex, "Execute", [&](IComputeTask* task) { return task->Execute(this, streamIndex); });
  if (!started) {
    state.abandoning = true;  // not timed; completes once the stream is done
    return;
  }
  device::EventRecord(state.taskEnd, state.stream);
}

bool ImageProcessingQueueBase::TakeReadyFrame(int streamIndex) {
  StreamState& state = streams_[size_t(streamIndex)];
  std::lock_guard<std::mutex> lock(readyMutex_);
  if (readyFrames_.empty()) return false;
  activeStreams_.fetch_add(1);  // with the frame leaving the FIFO: IsIdle always sees it
  state.frameNumber = readyFrames_.front();
  readyFrames_.pop_front();
  state.taskIndex = 0;
  return true;
}

// Processing of the stream's frame has ended (all tasks ran, or one abandoned it).
void ImageProcessingQueueBase::CompleteStreamFrame(int streamIndex, ReleasedFrames& released) {
  StreamState& state = streams_[size_t(streamIndex)];
  FinishFrame(state.frameNumber, FrameState::Done, released);
  state.frameNumber = -1;
  state.abandoning = false;
  activeStreams_.fetch_sub(1);  // after the frame is marked done: an idle queue has nothing pending
}

}  // namespace pinpoint
