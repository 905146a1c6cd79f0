// Frame records of the queue: push, lookup, and release once no one can read them any more.

#include "core/DeviceError.h"
#include "core/StringUtil.h"
#include "queue/ImageProcessingQueueBase.h"
#include "queue/QueueFrame.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace pinpoint {
namespace {

// Doubles as the type check of a push: a value outside the three cases throws before any record is
// taken.
size_t BytesPerPixel(FramePixelType type) {
  switch (type) {
    case FramePixel_U8: return 1;
    case FramePixel_U16: return 2;
    case FramePixel_F32: return 4;
  }
  throw std::invalid_argument(SPrintf("PushFrame: unknown pixel type %d", int(type)));
}

// Expects count tightly packed pixels of a type BytesPerPixel has accepted; integer values keep
// their scale, so a U16 of 300 becomes 300.0f.
void ConvertToFloat(const unsigned char* pixels, FramePixelType type, size_t count, float* out) {
  switch (type) {
    case FramePixel_F32: std::memcpy(out, pixels, count * sizeof(float)); break;
    case FramePixel_U16:
      for (size_t i = 0; i < count; ++i) {
        uint16_t value;
        // Copied bytewise because the caller's buffer need not be aligned for 16-bit reads.
        std::memcpy(&value, pixels + 2 * i, sizeof value);
        out[i] = float(value);
      }
      break;
    case FramePixel_U8:
      for (size_t i = 0; i < count; ++i) out[i] = float(pixels[i]);
      break;
  }
}

}  // namespace

// Both factors are widened before the multiplication, so the product is not formed in int; 1024 x
// 512 gives 524288.
size_t ImageProcessingQueueBase::PixelCount() const {
  return size_t(config_.imageWidth) * size_t(config_.imageHeight);
}

int2 ImageProcessingQueueBase::GetImageSize() { return {config_.imageWidth, config_.imageHeight}; }

void ImageProcessingQueueBase::PushFrame(int frameNumber, const void* data, FramePixelType type) {
  PushFrame(frameNumber, data, type, nullptr);
}

// Fills a record without holding a lock, then enters it in frames_, and only then puts its number
// in the pushed FIFO. The two locks are taken one after the other, never nested.
void ImageProcessingQueueBase::PushFrame(int frameNumber, const void* data, FramePixelType type,
                                         IPerFrameData* perFrameData) {
  if (frameNumber < 0)
    throw std::invalid_argument(SPrintf("PushFrame: frame number %d is negative", frameNumber));
  if (!data) throw std::invalid_argument("PushFrame: pixel data is null");
  // A stopped queue never processes another frame; taking one would lose it without a word. (A
  // push that races a Stop counts as made before it, like the frames already waiting.)
  if (stopRequested_.load())
    throw std::logic_error(
        SPrintf("PushFrame: the queue has been stopped; frame %d is not taken", frameNumber));
  BytesPerPixel(type);  // refuses an unknown type
  const int n = int(PixelCount());

  // The pixels go straight into the page-locked buffer the upload copies from, as floats: one pass
  // over the frame on the pushing thread, and none on the upload thread, which then only issues the
  // copy and the calibration.
  std::unique_ptr<Frame> frame = TakeSpareFrame();
  if (!frame) frame = std::make_unique<Frame>();
  frame->pinned.Init(n);
  if (!frame->pinned.data) {
    device::GetLastError();
    throw DeviceError(SPrintf("PushFrame: page-locked allocation of %d floats for frame %d failed", n, frameNumber));
  }
  frame->frameNumber = frameNumber;
  frame->perFrameData = perFrameData;
  frame->state = FrameState::Waiting;
  // Set on every push, since a spare record still carries the previous frame's value. False leaves
  // the conversion to the plain path below and tells UploadFrame to run the calibration on the
  // device.
  frame->correctedOnPush =
      pushCorrection_ && pushCorrection_->ConvertOnPush(data, type, size_t(n), frame->pinned.data);
  if (!frame->correctedOnPush)
    ConvertToFloat(static_cast<const unsigned char*>(data), type, size_t(n), frame->pinned.data);
  {
    std::lock_guard<std::mutex> lock(framesMutex_);
    // The duplicate check and the insertion share one lock, so two pushes of the same number
    // cannot both succeed. A refused push leaves highestPushed_ and the FIFO untouched, and its
    // record is kept as a spare while there is room.
    if (frames_.count(frameNumber)) {
      if (spareFrames_.size() < spareCapacity_) spareFrames_.push_back(std::move(frame));
      throw std::invalid_argument(
          SPrintf("PushFrame: frame %d was pushed before and is still held", frameNumber));
    }
    frames_.emplace(frameNumber, std::move(frame));
    // Numbers may arrive out of order: pushing 7 and then 5 leaves this at 7.
    highestPushed_ = std::max(highestPushed_, frameNumber);
  }
  {
    // Must follow the insertion above: the upload thread looks the number up with FindFrame and
    // drops it when there is no record.
    std::lock_guard<std::mutex> lock(pushedMutex_);
    pushedFrames_.push_back(frameNumber);
  }
  Trace("pushed frame %d\n", frameNumber);
}

// The lock covers the lookup only. The returned pointer is good until the frame is released, after
// which a later push may reuse the same image.
DeviceImage<float>* ImageProcessingQueueBase::GetFrame(int frameNumber) {
  std::lock_guard<std::mutex> lock(framesMutex_);
  auto entry = frames_.find(frameNumber);
  if (entry == frames_.end() || !IsReadable(entry->second->state)) return nullptr;
  return &entry->second->image;
}

// A stream whose frame has completed carries number -1, which PushFrame refuses, so the lookup
// then gives null.
DeviceImage<float>* ImageProcessingQueueBase::GetImage(int streamIndex) {
  return GetFrame(GetStreamFrameNumber(streamIndex));
}

// An index out of range throws from at(); a negative one turns into a huge size_t and is caught
// the same way.
int ImageProcessingQueueBase::GetStreamFrameNumber(int streamIndex) {
  return streams_.at(size_t(streamIndex)).frameNumber;
}

device::Stream ImageProcessingQueueBase::GetStream(int streamIndex) {
  return streams_.at(size_t(streamIndex)).stream;
}

// The record does not move when other pushes change the map, because the map holds only an owning
// pointer to it.
ImageProcessingQueueBase::Frame* ImageProcessingQueueBase::FindFrame(int frameNumber) {
  std::lock_guard<std::mutex> lock(framesMutex_);
  auto entry = frames_.find(frameNumber);
  return entry == frames_.end() ? nullptr : entry->second.get();
}

void ImageProcessingQueueBase::SetFrameState(int frameNumber, FrameState state) {
  std::lock_guard<std::mutex> lock(framesMutex_);
  auto entry = frames_.find(frameNumber);
  if (entry != frames_.end()) entry->second->state = state;
}

// Sets the final state and collects what has become releasable under one lock. The frame just
// finished may itself stay held, while lower-numbered ones go.
void ImageProcessingQueueBase::FinishFrame(int frameNumber, FrameState state,
                                           ReleasedFrames& released) {
  std::lock_guard<std::mutex> lock(framesMutex_);
  auto entry = frames_.find(frameNumber);
  if (entry != frames_.end()) entry->second->state = state;
  const size_t count = CountReleasable(frames_, config_.frameWindow, highestPushed_,
                                       [](const std::unique_ptr<Frame>& f) { return f->state; });
  // The map is ordered by frame number, so records leave from the lowest up: with 3, 4 and 5 held
  // and a count of 2, frames 3 and 4 go.
  for (size_t i = 0; i < count; ++i) {
    // Moved out before the erase, which would otherwise destroy the record and free its buffers
    // under the lock.
    std::unique_ptr<Frame> record = std::move(frames_.begin()->second);
    frames_.erase(frames_.begin());
    // A failed upload may have left the record without buffers: not worth keeping.
    if (record->state != FrameState::Failed && spareFrames_.size() < spareCapacity_)
      spareFrames_.push_back(std::move(record));
    else
      released.push_back(std::move(record));
  }
}

// Gives null when no spare is left, and PushFrame then creates a record. A spare still holds its
// old frame's fields, so the push must overwrite each of them.
std::unique_ptr<ImageProcessingQueueBase::Frame> ImageProcessingQueueBase::TakeSpareFrame() {
  std::lock_guard<std::mutex> lock(framesMutex_);
  if (spareFrames_.empty()) return nullptr;
  std::unique_ptr<Frame> frame = std::move(spareFrames_.back());
  spareFrames_.pop_back();
  return frame;
}

}  // namespace pinpoint
