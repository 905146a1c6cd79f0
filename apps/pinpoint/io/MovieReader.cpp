/*
 * Default batch read: calls ReadFrame in ascending order, so the first failure is the lowest
 * frame's.
 */
#include "io/MovieReader.h"

namespace pinpoint::cli {

void MovieReader::ReadFrames(int first, int count, void* pixels) {
  const size_t frameBytes = Info().FrameBytes();
  for (int f = 0; f < count; ++f) ReadFrame(first + f, static_cast<unsigned char*>(pixels) + frameBytes * size_t(f));
}

}  // namespace pinpoint::cli
