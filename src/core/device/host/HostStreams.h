#pragma once
// Streams of the emulated device, and the legacy default-stream order between them.
//
// A created stream is an in-order work queue run by its own worker thread. The default stream has
// no thread: its work runs on the thread that issues it, one operation at a time, and is ordered
// against every created stream in both directions, as the legacy default stream is ordered against
// blocking streams:
//  - a default-stream operation starts only once all work issued earlier on every other stream has
//    finished;
//  - work issued on another stream while a default-stream operation runs starts only after it has
//    finished (the call that issues it still returns at once).
//
// Asynchronous failures (a kernel block that threw) are kept where the work ran: on the stream, or,
// for the default stream, with the thread that ran it. They are reported once, to whoever queries
// or synchronises that stream (HostRuntime.cpp).

#include "core/device/Runtime.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace pinpoint::device {

struct StreamHandle {
  StreamHandle();
  ~StreamHandle();  // runs what is still queued, then stops the worker
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;

  // Appends a job that starts only after default-stream operation `defaultTicket` (and every one
  // before it) has finished.
  void Enqueue(std::function<void()> job, uint64_t defaultTicket);
  uint64_t Issued() const { return issued_.load(); }
  // Waits until the first `count` jobs issued on the stream have finished.
  void WaitCompleted(uint64_t count);
  bool Idle() const { return completed_.load() == issued_.load(); }

  // The stream's unreported asynchronous failure, if any.
  std::atomic<Error> failure{kSuccess};

 private:
  struct Job {
    std::function<void()> run;
    uint64_t defaultTicket;
  };
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<Job> jobs_;
  std::atomic<uint64_t> issued_{0}, completed_{0};
  bool stopping_ = false;
  std::thread worker_;  // last member: starts after the queue state exists
};

namespace host {

// Registers a created stream with the default-stream order; Unregister before deleting it.
void Register(StreamHandle* stream);
bool Unregister(StreamHandle* stream);  // false when the stream is not registered

// Runs `job` in stream order: on the calling thread, in the default-stream order, for the default
// stream; queued on the stream's worker otherwise.
void Submit(Stream stream, std::function<void()> job);

// Blocks until every default-stream operation begun before this call has finished.
void WaitForDefaultStream(uint64_t ticket);

// True while a default-stream operation (issued by any thread) is running.
bool DefaultStreamBusy();

}  // namespace host
}  // namespace pinpoint::device
