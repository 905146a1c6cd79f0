#pragma once
// The frame-processing queue: frames pushed by the caller are copied as floats into page-locked
// memory (by the push itself), uploaded on a dedicated upload stream (and corrected by the
// optional calibration), then run through the queue's tasks on one of numStreams processing
// streams, several frames at once.
//
// A calibration that implements IPushCorrection may do its work in the push instead, as the pixels
// become floats; frames it takes are not corrected again after the upload.
//
// Two threads do the work. The upload thread moves one frame at a time from the pushed FIFO onto
// the device; once the upload stream reports completion the frame enters the ready FIFO (or, when
// the frame step skips it, stays in memory unprocessed). The scheduler thread hands ready frames to
// idle streams and steps each stream through the task chain, polling stream completion between a
// task's Execute and its Finish. Neither thread waits on the device: they poll. Each sleeps 1 ms
// only when it has nothing to poll for: the upload thread when no upload is in flight, the
// scheduler when no stream holds a frame and no frame is on its way to one.
//
// Locks: pushed frames, ready frames, frame records, streams (held by the scheduler for a whole
// pass, so every task call runs under it), task timing, error text. Nesting happens only under the
// streams lock (streams -> ready, streams -> frames, streams -> a result container's lock).
//
// Exceptions thrown on the queue's threads (by a task, by the calibration, by an upload) abandon
// the frame concerned and nothing else; the text goes through DebugPrintf and is kept as the
// queue's error (GetLastError). The caller-side operations throw on bad arguments.

#include "core/DeviceImage.h"
#include "core/Vector.h"
#include "core/device/Runtime.h"
#include "queue/FrameRetention.h"
#include "queue/QueueInterfaces.h"

#include <pinpoint/pinpoint.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pinpoint {

class ResultContainerBase;

class ImageProcessingQueueBase : public IFrameSource,
                                 public IImageSource,
                                 public IComputeTaskManager {
 public:
  // Throws std::invalid_argument unless imageWidth, imageHeight, frameWindow and numStreams are at
  // least 1. Creates the streams and events; the threads start with Start.
  explicit ImageProcessingQueueBase(const ImageQueueConfig& config);
  ImageProcessingQueueBase(const ImageProcessingQueueBase&) = delete;
  ImageProcessingQueueBase& operator=(const ImageProcessingQueueBase&) = delete;

  // IFrameSource
  DeviceImage<float>* GetFrame(int frameNumber) override;
  int2 GetImageSize() override;

  // Stops the queue, then deletes calibration and tasks and frees streams and frames.
  virtual ~ImageProcessingQueueBase();
  // PushFrame without per-frame data; the exported push functions call this one.
  virtual void PushFrame(int frameNumber, const void* data, FramePixelType type);
  virtual ResultContainerBase* GetResultContainer() = 0;

  // IImageSource: the frame the stream is processing.
  DeviceImage<float>* GetImage(int streamIndex) override;

  // IComputeTaskManager. For tasks, on the scheduler thread (which holds the streams lock).
  int GetStreamFrameNumber(int streamIndex) override;
  device::Stream GetStream(int streamIndex) override;

  // Set-up, before Start (afterwards both throw std::logic_error and take no ownership). The queue
  // owns what it is given.
  PINPOINT_API void SetCalibration(IImageProcessor* processor);
  PINPOINT_API void AddTask(IComputeTask* task);
  // AddTask for a task the caller owns: the queue takes it over, and a task it refuses is freed.
  // Returns the task, for the tasks after it to read from.
  template <typename Task>
  Task* AddTask(std::unique_ptr<Task> task) {
    AddTask(static_cast<IComputeTask*>(task.get()));
    return task.release();
  }
  PINPOINT_API int NumTasks();
  PINPOINT_API IComputeTask* GetTask(int index);
  // Mean device time of the task's completed runs in ms; NaN before the first one.
  PINPOINT_API float GetAverageTaskRunTime(int index);

  // Copies the pixels (imageWidth x imageHeight, rows without gaps) and queues the frame. Refused
  // (std::invalid_argument, nothing changes) for a negative frame number, null data, an unknown
  // type, or a frame number the queue still holds; refused (std::logic_error) once the queue has
  // been stopped, since it would never be processed; DeviceError when the frame's page-locked
  // buffer cannot be allocated. Never blocks: callers throttle with GetQueueLength against
  // maxQueueLength.
  PINPOINT_API void PushFrame(int frameNumber, const void* data, FramePixelType type,
                              IPerFrameData* perFrameData);

  // Starts the threads once; a stopped queue stays stopped.
  PINPOINT_API void Start();
  // Stops and joins both threads. Frames not yet processed stay where they are until destruction;
  // later pushes are refused.
  PINPOINT_API void Stop();
  // Returns once the queue is idle, or at once when it is not running.
  PINPOINT_API void Flush();
  PINPOINT_API bool IsIdle();
  // Frames waiting for upload or for a stream; stores maxQueueLength when the pointer is not null.
  PINPOINT_API int GetQueueLength(int* maxQueueLengthOut);
  // Frame records held: pushed and not yet released.
  PINPOINT_API int GetNumFrames();
  PINPOINT_API int ActiveStreams();
  // Writes each stream's frame (-1 when idle) and last started task index into the arrays of
  // numStreams ints (either may be null); returns the number of active streams.
  PINPOINT_API int GetStreamState(int* frameNumbers, int* taskIndices);
  PINPOINT_API void DeleteResults(int firstFrame, int lastFrame);

  // The most recent error on the queue's threads, "" when there was none.
  PINPOINT_API std::string GetLastError();

  const ImageQueueConfig& GetConfig() const { return config_; }
  // Only frames whose number is a multiple of the step are processed; applies to uploads that
  // complete afterwards. Values below 1 mean 1.
  void SetFrameStep(int frameStep);
  int GetFrameStep() const { return frameStep_.load(); }
  // Trace messages through DebugPrintf for every step of every frame.
  void SetDebugMode(bool enabled) { debugMode_.store(enabled); }

 private:
  struct Frame;
  using ReleasedFrames = std::vector<std::unique_ptr<Frame>>;

  struct StreamState {
    device::Stream stream = nullptr;
    int frameNumber = -1;  // -1 when idle
    int taskIndex = -1;    // task last started on the stream
    // The current task's Execute gave up on the frame; it completes once the work it may have
    // queued is done, so that nothing still reads the frame when its record is reused.
    bool abandoning = false;
    device::Event taskStart = nullptr;
    device::Event taskEnd = nullptr;
  };

  struct TaskEntry {
    std::unique_ptr<IComputeTask> task;
    double totalTime = 0;  // ms, guarded by timingMutex_
    int runCount = 0;
  };

  bool IsRunning() const { return started_.load() && !stopRequested_.load(); }
  size_t PixelCount() const;
  void Trace(const char* format, ...) PINPOINT_PRINTF(2, 3);  // only in debug mode
  void ReportError(const std::string& message);

  // Frame records (QueueFrames.cpp). FinishFrame sets a final state and releases every record that
  // may go now: into the spare pool, or, beyond its capacity, into `released`, to be freed outside
  // the locks.
  void FinishFrame(int frameNumber, FrameState state, ReleasedFrames& released);
  std::unique_ptr<Frame> TakeSpareFrame();
  void SetFrameState(int frameNumber, FrameState state);
  Frame* FindFrame(int frameNumber);

  // Upload thread (QueueUpload.cpp).
  void UploadLoop();
  void UploadStep(ReleasedFrames& released);
  void CompleteUpload(int frameNumber, ReleasedFrames& released);
  void UploadFrame(Frame& frame);

  // Scheduler thread (QueueScheduler.cpp).
  void SchedulerLoop();
  bool SchedulerPass(ReleasedFrames& released);
  void FinishTask(int streamIndex, ReleasedFrames& released);
  void StartTask(int streamIndex);
  bool TakeReadyFrame(int streamIndex);
  void CompleteStreamFrame(int streamIndex, ReleasedFrames& released);
  template <typename Call>
  bool RunTaskCall(int streamIndex, const char* operation, Call call);

  const ImageQueueConfig config_;
  std::unique_ptr<IImageProcessor> calibration_;
  IPushCorrection* pushCorrection_ = nullptr;  // calibration_, when it can correct in the push
  std::vector<TaskEntry> tasks_;
  std::mutex timingMutex_;

  std::mutex pushedMutex_;
  std::deque<int> pushedFrames_;
  std::mutex readyMutex_;
  std::deque<int> readyFrames_;
  std::mutex framesMutex_;
  std::map<int, std::unique_ptr<Frame>> frames_;  // ordered: released in frame-number order
  int highestPushed_ = -1;                        // guarded by framesMutex_
  // Released records keep their buffers for later pushes: freeing device or page-locked memory
  // waits for the whole device, which would stall the thread that releases. Guarded by
  // framesMutex_; at most spareCapacity_ records.
  std::vector<std::unique_ptr<Frame>> spareFrames_;
  const size_t spareCapacity_;
  std::mutex streamsMutex_;
  std::vector<StreamState> streams_;
  device::Stream uploadStream_ = nullptr;

  std::atomic<int> activeStreams_{0};
  std::atomic<int> uploadingFrame_{-1};
  std::atomic<int> frameStep_{1};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> debugMode_{false};

  std::mutex lifecycleMutex_;  // Start, Stop and the set-up calls
  std::atomic<bool> started_{false};
  std::thread schedulerThread_;
  std::thread uploadThread_;

  std::mutex errorMutex_;
  std::string lastError_;
};

}  // namespace pinpoint
