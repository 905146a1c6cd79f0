#pragma once
// A frame-processing queue with its result container: the result-writing task of the chain stores
// each frame's records of type T in GetResultContainer().

#include "queue/ImageProcessingQueueBase.h"
#include "queue/ResultContainer.h"

namespace pinpoint {

template <typename T>
class ImageProcessingQueue : public ImageProcessingQueueBase {
 public:
  explicit ImageProcessingQueue(const ImageQueueConfig& config)
      : ImageProcessingQueueBase(config) {}
  // The threads (whose tasks write results) stop before the container goes.
  ~ImageProcessingQueue() override { Stop(); }

  ResultContainer<T>* GetResultContainer() override { return &results_; }

 private:
  ResultContainer<T> results_;
};

}  // namespace pinpoint
