#pragma once
// When a frame record may leave memory.
//
// Frames are released in frame-number order. A frame goes once it is finished and no frame that is
// still in flight, or still to come, can read it through its window (frame g reads frames
// g - frameWindow + 1 ... g). Frames skipped by the frame step and frames whose upload failed count
// as finished, and frame numbers that were never pushed are not waited for: otherwise one of them
// would keep every later frame in memory for the rest of the movie. Frames still to come are those
// above the highest number pushed so far (numbers are expected to rise), so the frameWindow - 1
// newest frames stay until later frames arrive.

#include <cstddef>
#include <iterator>

namespace pinpoint {

enum class FrameState {
  Waiting,   // pushed, upload not completed
  Ready,     // uploaded, to be processed (waiting for a stream, or on one)
  HeldBack,  // uploaded, skipped by the frame step
  Done,      // processing ended: every task ran, or one abandoned the frame
  Failed,    // the upload failed; the image is not usable
};

constexpr bool IsFinished(FrameState state) {
  return state == FrameState::HeldBack || state == FrameState::Done || state == FrameState::Failed;
}

constexpr bool IsReadable(FrameState state) {
  return state == FrameState::Ready || state == FrameState::HeldBack || state == FrameState::Done;
}

// Number of leading entries of `frames` (a map from frame number, ascending, to whatever stateOf
// turns into a FrameState) that can be released now.
template <typename Map, typename StateOf>
size_t CountReleasable(const Map& frames, int frameWindow, int highestPushed, StateOf stateOf) {
  size_t count = 0;
  for (auto it = frames.begin(); it != frames.end(); ++it) {
    if (!IsFinished(stateOf(it->second))) break;
    const long long lastReader = static_cast<long long>(it->first) + frameWindow - 1;
    if (lastReader > highestPushed) break;
    bool stillRead = false;
    for (auto reader = std::next(it); reader != frames.end() && reader->first <= lastReader;
         ++reader) {
      if (!IsFinished(stateOf(reader->second))) {
        stillRead = true;
        break;
      }
    }
    if (stillRead) break;
    ++count;
  }
  return count;
}

}  // namespace pinpoint
