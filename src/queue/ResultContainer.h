#pragma once
// Per-frame results of a queue, keyed by frame number. The result-writing task of a chain stores a
// frame's records with SetResults (on the scheduler thread); callers fetch and delete them at their
// own pace. Every operation holds the result lock for its whole duration.

#include <pinpoint/pinpoint.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace pinpoint {

class ResultContainerBase {
 public:
  using ResultLock = std::unique_ptr<std::lock_guard<std::mutex>>;

  virtual ~ResultContainerBase() = default;
  // Number of frames with an entry (entries with zero records included).
  virtual int GetFrameCount() = 0;
  // Records stored for the frame; -1 when it has no entry.
  virtual int GetResultCount(int frameNumber) = 0;
  // Copies the frame's records to dst. No entry: nothing happens. A byteSize other than
  // records x record size throws "invalid buffer size" and copies nothing.
  virtual void GetResults(int frameNumber, void* dst, size_t byteSize) = 0;
  // Removes the entries of frames firstFrame ... lastFrame (both included; none when first > last).
  virtual void DeleteResults(int firstFrame, int lastFrame) = 0;

  // Holds the result lock until the returned owner is destroyed. The container's own operations
  // take the same (non-recursive) lock: the holder must not call them.
  PINPOINT_API ResultLock GetResultLock();

 protected:
  std::mutex resultMutex_;
};

template <typename T>
class ResultContainer : public ResultContainerBase {
  static_assert(std::is_trivially_copyable_v<T>, "results are handed out as raw records");

 public:
  // Replaces the frame's records (creating its entry when needed).
  void SetResults(int frameNumber, std::vector<T> results) {
    std::lock_guard<std::mutex> lock(resultMutex_);
    results_[frameNumber] = std::move(results);
  }

  int GetFrameCount() override {
    std::lock_guard<std::mutex> lock(resultMutex_);
    return static_cast<int>(results_.size());
  }

  int GetResultCount(int frameNumber) override {
    std::lock_guard<std::mutex> lock(resultMutex_);
    auto entry = results_.find(frameNumber);
    return entry == results_.end() ? -1 : static_cast<int>(entry->second.size());
  }

  void GetResults(int frameNumber, void* dst, size_t byteSize) override {
    std::lock_guard<std::mutex> lock(resultMutex_);
    auto entry = results_.find(frameNumber);
    if (entry == results_.end()) return;
    const std::vector<T>& records = entry->second;
    if (byteSize != records.size() * sizeof(T)) throw std::runtime_error("invalid buffer size");
    if (records.empty()) return;
    if (!dst) throw std::invalid_argument("GetResults: destination is null");
    std::memcpy(dst, records.data(), byteSize);
  }

  void DeleteResults(int firstFrame, int lastFrame) override {
    std::lock_guard<std::mutex> lock(resultMutex_);
    if (firstFrame > lastFrame) return;
    results_.erase(results_.lower_bound(firstFrame), results_.upper_bound(lastFrame));
  }

 private:
  std::map<int, std::vector<T>> results_;
};

}  // namespace pinpoint
