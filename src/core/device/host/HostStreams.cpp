// Streams of the emulated device and the legacy default-stream order (see HostStreams.h).

#include "core/device/host/HostStreams.h"

#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace pinpoint::device {

StreamHandle::StreamHandle() : worker_([this] { Run(); }) {}

StreamHandle::~StreamHandle() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();  // the worker is its only waiter
  worker_.join();
}

void StreamHandle::Enqueue(std::function<void()> job, uint64_t defaultTicket) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(Job{std::move(job), defaultTicket});
    issued_.fetch_add(1);
  }
  wake_.notify_one();  // the worker is its only waiter
}

void StreamHandle::WaitCompleted(uint64_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return completed_.load() >= count; });
}

void StreamHandle::Run() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and everything issued has run
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    host::WaitForDefaultStream(job.defaultTicket);
    job.run();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      completed_.fetch_add(1);
    }
    done_.notify_all();
  }
}

namespace host {
namespace {

// Default-stream operations are numbered in the order they begin; they run one at a time, so they
// also finish in that order.
struct DefaultStreamOrder {
  // Shared by the calls that enqueue on a stream, held alone to change the set of streams or to
  // begin a default-stream operation.
  std::shared_mutex mutex;
  std::set<StreamHandle*> streams;
  std::atomic<uint64_t> begun{0};

  std::mutex serial;  // held for the whole of one default-stream operation

  std::mutex finishedMutex;
  std::condition_variable finishedChanged;
  std::atomic<uint64_t> finished{0};
};

// Never destroyed: stream workers that outlive static destruction may still consult it.
DefaultStreamOrder& Order() {
  static DefaultStreamOrder* order = new DefaultStreamOrder;
  return *order;
}

void RunOnDefaultStream(const std::function<void()>& job) {
  DefaultStreamOrder& order = Order();
  std::lock_guard<std::mutex> serial(order.serial);
  std::vector<std::pair<StreamHandle*, uint64_t>> earlier;
  uint64_t ticket;
  {
    // Excludes Submit's enqueue: each job on another stream is either counted here (and waited
    // for) or issued after this operation began (and waits for it).
    std::lock_guard<std::shared_mutex> lock(order.mutex);
    ticket = order.begun.load() + 1;
    order.begun.store(ticket);
    for (StreamHandle* stream : order.streams) earlier.emplace_back(stream, stream->Issued());
  }
  struct Finish {
    DefaultStreamOrder& order;
    uint64_t ticket;
    ~Finish() {
      {
        std::lock_guard<std::mutex> lock(order.finishedMutex);
        order.finished.store(ticket);
      }
      order.finishedChanged.notify_all();
    }
  } finish{order, ticket};
  for (const auto& [stream, issued] : earlier) stream->WaitCompleted(issued);
  job();
}

}  // namespace

void Register(StreamHandle* stream) {
  DefaultStreamOrder& order = Order();
  std::lock_guard<std::shared_mutex> lock(order.mutex);
  order.streams.insert(stream);
}

bool Unregister(StreamHandle* stream) {
  DefaultStreamOrder& order = Order();
  uint64_t begun;
  {
    std::lock_guard<std::shared_mutex> lock(order.mutex);
    if (order.streams.erase(stream) == 0) return false;
    begun = order.begun.load();
  }
  // A default-stream operation that began before may still wait on the stream.
  WaitForDefaultStream(begun);
  return true;
}

void Submit(Stream stream, std::function<void()> job) {
  if (stream == kDefaultStream) {
    RunOnDefaultStream(job);
    return;
  }
  DefaultStreamOrder& order = Order();
  std::shared_lock<std::shared_mutex> lock(order.mutex);
  stream->Enqueue(std::move(job), order.begun.load());
}

void WaitForDefaultStream(uint64_t ticket) {
  DefaultStreamOrder& order = Order();
  if (order.finished.load() >= ticket) return;
  std::unique_lock<std::mutex> lock(order.finishedMutex);
  order.finishedChanged.wait(lock, [&] { return order.finished.load() >= ticket; });
}

bool DefaultStreamBusy() {
  DefaultStreamOrder& order = Order();
  return order.finished.load() != order.begun.load();
}

}  // namespace host
}  // namespace pinpoint::device
