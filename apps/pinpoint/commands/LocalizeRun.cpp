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

void TakeRows(Localizer* localizer, LocalizationTable& table) {
  constexpr int kBatch = 1 << 14;
  for (;;) {
    const size_t at = table.locs.size();
    table.locs.resize(at + kBatch);
    ClearLastError();
    const int n = Localizer_TakeRows(localizer, table.locs.data() + at, kBatch);
    table.locs.resize(at + size_t(std::max(n, 0)));
    ThrowOnLibraryError("localizer");
    if (n < kBatch) return;
  }
}

}  // namespace

RunResult LocalizeMovie(MovieReader& movie, const LocalizerSetup& setup, LocalizationTable& table, Progress& progress) {
  const MovieInfo& info = movie.Info();
  ClearLastError();
  LocalizerPtr localizer(Localizer_Create(&setup.settings), Localizer_Destroy);
  if (!localizer) ThrowOnLibraryError("localizer");
  const size_t frameBytes = info.FrameBytes();
  const int chunk = int(std::clamp<size_t>(kChunkBytes / frameBytes, 1, 64));
  std::vector<unsigned char> pixels(frameBytes * size_t(chunk));
  for (int first = 0; first < info.frames; first += chunk) {
    const int n = std::min(chunk, info.frames - first);
    for (int f = 0; f < n; ++f) movie.ReadFrame(first + f, pixels.data() + frameBytes * size_t(f));
    ClearLastError();
    Localizer_PushFrames(localizer.get(), pixels.data(), FramePixelTypeOf(info.type), n, 1);
    ThrowOnLibraryError(info.frames > 1 ? "frames " + std::to_string(first + 1) + "-" + std::to_string(first + n)
                                        : std::string("frame 1"));
    TakeRows(localizer.get(), table);
    LocalizerSummary s{};
    Localizer_GetSummary(localizer.get(), &s);
    progress.Update(long(s.framesDone), long(table.locs.size()));
  }
  ClearLastError();
  Localizer_Finish(localizer.get());
  ThrowOnLibraryError("localizer");
  TakeRows(localizer.get(), table);
  RunResult result;
  Localizer_GetSummary(localizer.get(), &result.summary);
  result.note = Localizer_GetNote(localizer.get());
  result.queueError = Localizer_GetQueueError(localizer.get());
  return result;
}

}  // namespace pinpoint::cli::localize
