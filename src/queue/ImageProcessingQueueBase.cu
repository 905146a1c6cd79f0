// Construction, destruction, control and status of the frame-processing queue. (A .cu file: the
// constructor launches the empty kernel that prepares each processing stream.)

#include "queue/ImageProcessingQueueBase.h"

#include "core/Debug.h"
#include "core/Dispatch.h"
#include "core/StringUtil.h"
#include "queue/QueueFrame.h"
#include "queue/ResultContainer.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <climits>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace pinpoint {
namespace {

const ImageQueueConfig& Validated(const ImageQueueConfig& config) {
  if (config.imageWidth < 1 || config.imageHeight < 1)
    throw std::invalid_argument(SPrintf("ImageQueueConfig: image size %d x %d is not positive",
                                        config.imageWidth, config.imageHeight));
  if (int64_t(config.imageWidth) * config.imageHeight > INT_MAX / int64_t(sizeof(float)))
    throw std::invalid_argument(SPrintf("ImageQueueConfig: image size %d x %d is too large",
                                        config.imageWidth, config.imageHeight));
  if (config.frameWindow < 1)
    throw std::invalid_argument(
        SPrintf("ImageQueueConfig: frameWindow must be at least 1 (got %d)", config.frameWindow));
  if (config.numStreams < 1)
    throw std::invalid_argument(
        SPrintf("ImageQueueConfig: numStreams must be at least 1 (got %d)", config.numStreams));
  return config;
}

// Records in circulation for a caller that throttles at maxQueueLength: the waiting frames, the one
// uploading, one on each stream and as many completed ahead of a lower frame, and the window.
// Keeping that many as spares saves a free and an allocation per frame; the waiting part is capped
// so that a large advisory length does not pin memory for ever.
size_t SpareCapacity(const ImageQueueConfig& config) {
  constexpr int kMaxWaitingSpares = 64;
  const int waiting = std::clamp(config.maxQueueLength, 0, kMaxWaitingSpares);
  return size_t(waiting + 1 + 2 * config.numStreams + config.frameWindow);
}

}  // namespace

ImageProcessingQueueBase::ImageProcessingQueueBase(const ImageQueueConfig& config)
    : config_(Validated(config)),
      spareCapacity_(SpareCapacity(config)),
      streams_(size_t(config.numStreams)) {
  for (StreamState& state : streams_) {
    device::StreamCreate(&state.stream);
    EmptyKernel(state.stream);
    device::EventCreate(&state.taskStart);
    device::EventCreate(&state.taskEnd);
  }
  device::StreamCreate(&uploadStream_);
}

ImageProcessingQueueBase::~ImageProcessingQueueBase() {
  Stop();
  // Frames left on the streams by Stop still have device work queued; let it end before the tasks
  // that own its buffers go.
  for (StreamState& state : streams_) device::StreamSynchronize(state.stream);
  device::StreamSynchronize(uploadStream_);
  pushCorrection_ = nullptr;
  calibration_.reset();
  tasks_.clear();
  for (StreamState& state : streams_) {
    device::EventDestroy(state.taskStart);
    device::EventDestroy(state.taskEnd);
    device::StreamDestroy(state.stream);
  }
  device::StreamDestroy(uploadStream_);
  frames_.clear();
  spareFrames_.clear();
}

// ---------------------------------------------------------------------------------------------
// Set-up

void ImageProcessingQueueBase::SetCalibration(IImageProcessor* processor) {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  if (started_) throw std::logic_error("SetCalibration: the queue has been started already");
  calibration_.reset(processor);
  pushCorrection_ = dynamic_cast<IPushCorrection*>(processor);
}

void ImageProcessingQueueBase::AddTask(IComputeTask* task) {
  if (!task) throw std::invalid_argument("AddTask: task is null");
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  if (started_) throw std::logic_error("AddTask: tasks must be added before Start");
  tasks_.push_back(TaskEntry{std::unique_ptr<IComputeTask>(task)});
}

int ImageProcessingQueueBase::NumTasks() { return int(tasks_.size()); }

IComputeTask* ImageProcessingQueueBase::GetTask(int index) {
  if (index < 0 || index >= NumTasks())
    throw std::out_of_range(SPrintf("GetTask: no task %d (%d tasks)", index, NumTasks()));
  return tasks_[size_t(index)].task.get();
}

float ImageProcessingQueueBase::GetAverageTaskRunTime(int index) {
  if (index < 0 || index >= NumTasks())
    throw std::out_of_range(
        SPrintf("GetAverageTaskRunTime: no task %d (%d tasks)", index, NumTasks()));
  std::lock_guard<std::mutex> lock(timingMutex_);
  const TaskEntry& entry = tasks_[size_t(index)];
  if (entry.runCount == 0) return std::numeric_limits<float>::quiet_NaN();
  return float(entry.totalTime / entry.runCount);
}

void ImageProcessingQueueBase::SetFrameStep(int frameStep) {
  frameStep_.store(frameStep < 1 ? 1 : frameStep);
}

// ---------------------------------------------------------------------------------------------
// Control

void ImageProcessingQueueBase::Start() {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  if (started_ || stopRequested_) return;
  started_ = true;
  schedulerThread_ = std::thread([this] { SchedulerLoop(); });
  uploadThread_ = std::thread([this] { UploadLoop(); });
}

void ImageProcessingQueueBase::Stop() {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  stopRequested_ = true;
  if (schedulerThread_.joinable()) schedulerThread_.join();
  if (uploadThread_.joinable()) uploadThread_.join();
}

// Polls often: a caller that flushes every few dozen frames (a benchmark's round, new camera maps)
// would otherwise wait up to a poll's length for each flush, with every stream idle meanwhile.
void ImageProcessingQueueBase::Flush() {
  while (IsRunning() && !IsIdle()) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// A frame enters its next stage before it leaves the current one, so reading the stages in pipeline
// order (pushed, uploading, ready, on a stream) never misses a frame that moves meanwhile.
bool ImageProcessingQueueBase::IsIdle() {
  {
    std::lock_guard<std::mutex> lock(pushedMutex_);
    if (!pushedFrames_.empty()) return false;
  }
  if (uploadingFrame_.load() >= 0) return false;
  {
    std::lock_guard<std::mutex> lock(readyMutex_);
    if (!readyFrames_.empty()) return false;
  }
  return activeStreams_.load() == 0;
}

// ---------------------------------------------------------------------------------------------
// Status

int ImageProcessingQueueBase::GetQueueLength(int* maxQueueLengthOut) {
  if (maxQueueLengthOut) *maxQueueLengthOut = config_.maxQueueLength;
  size_t length;
  {
    std::lock_guard<std::mutex> lock(readyMutex_);
    length = readyFrames_.size();
  }
  std::lock_guard<std::mutex> lock(pushedMutex_);
  return int(length + pushedFrames_.size());
}

int ImageProcessingQueueBase::GetNumFrames() {
  std::lock_guard<std::mutex> lock(framesMutex_);
  return int(frames_.size());
}

int ImageProcessingQueueBase::ActiveStreams() { return activeStreams_.load(); }

int ImageProcessingQueueBase::GetStreamState(int* frameNumbers, int* taskIndices) {
  {
    std::lock_guard<std::mutex> lock(streamsMutex_);
    for (size_t i = 0; i < streams_.size(); ++i) {
      if (frameNumbers) frameNumbers[i] = streams_[i].frameNumber;
      if (taskIndices) taskIndices[i] = streams_[i].taskIndex;
    }
  }
  return activeStreams_.load();
}

void ImageProcessingQueueBase::DeleteResults(int firstFrame, int lastFrame) {
  GetResultContainer()->DeleteResults(firstFrame, lastFrame);
}

std::string ImageProcessingQueueBase::GetLastError() {
  std::lock_guard<std::mutex> lock(errorMutex_);
  return lastError_;
}

void ImageProcessingQueueBase::ReportError(const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(errorMutex_);
    lastError_ = message;
  }
  const bool endsWithNewline = !message.empty() && message.back() == '\n';
  DebugPrintf("%s%s", message.c_str(), endsWithNewline ? "" : "\n");
}

void ImageProcessingQueueBase::Trace(const char* format, ...) {
  if (!debugMode_.load()) return;
  va_list args;
  va_start(args, format);
  DebugPrintV(format, args);
  va_end(args);
}

}  // namespace pinpoint
