#include "commands/LocalizeRun.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "commands/Common.h"

namespace pinpoint::cli::localize {
namespace {

// Frames read per push: a few MiB of pixels at a time, whatever the frame size.
constexpr size_t kChunkBytes = size_t(32) << 20;

int FramePixelTypeOf(PixelType type) {
  switch (type) {
    case PixelType::UInt8: return FramePixel_U8;
    case PixelType::UInt16: return FramePixel_U16;
    case PixelType::Float32: return FramePixel_F32;
  }
  return -1;
}

using LocalizerPtr = std::unique_ptr<Localizer, void (*)(Localizer*)>;

// Hands the rows the localizer has ready to `rows`, a batch at a time; returns how many.
long TakeRows(Localizer* localizer, const RowSink& rows) {
  constexpr int kBatch = 1 << 14;
  std::vector<Localization> batch(kBatch);
  long taken = 0;
  for (;;) {
    ClearLastError();
    const int n = Localizer_TakeRows(localizer, batch.data(), kBatch);
    ThrowOnLibraryError("localizer");
    if (n > 0) rows(batch.data(), size_t(n)), taken += n;
    if (n < kBatch) return taken;
  }
}

}  // namespace

RunResult LocalizeMovie(MovieReader& movie, const LocalizerSetup& setup, const RowSink& rows, Progress& progress) {
  const MovieInfo& info = movie.Info();
  ClearLastError();
  LocalizerPtr localizer(Localizer_Create(&setup.settings), Localizer_Destroy);
  if (!localizer) ThrowOnLibraryError("localizer");
  const size_t frameBytes = info.FrameBytes();
  const int chunk = int(std::clamp<size_t>(kChunkBytes / frameBytes, 1, 64));
  std::vector<unsigned char> pixels(frameBytes * size_t(chunk));
  long rowCount = 0;
  // A followed movie grows while it is read: each chunk takes the frames there are.
  for (int first = 0, n = 0; movie.WaitForFrames(first + 1); first += n) {
    n = std::min(chunk, info.frames - first);
    for (int f = 0; f < n; ++f) movie.ReadFrame(first + f, pixels.data() + frameBytes * size_t(f));
    ClearLastError();
    Localizer_PushFrames(localizer.get(), pixels.data(), FramePixelTypeOf(info.type), n, 1);
    ThrowOnLibraryError(info.frames > 1 ? "frames " + std::to_string(first + 1) + "-" + std::to_string(first + n)
                                        : std::string("frame 1"));
    rowCount += TakeRows(localizer.get(), rows);
    LocalizerSummary s{};
    Localizer_GetSummary(localizer.get(), &s);
    progress.Update(long(s.framesDone), rowCount);
  }
  ClearLastError();
  Localizer_Flush(localizer.get());
  ThrowOnLibraryError("localizer");
  TakeRows(localizer.get(), rows);
  RunResult result;
  Localizer_GetSummary(localizer.get(), &result.summary);
  result.note = Localizer_GetNote(localizer.get());
  result.queueError = Localizer_GetQueueError(localizer.get());
  return result;
}

}  // namespace pinpoint::cli::localize
